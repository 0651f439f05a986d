/*
 * NewWebView makes each view through the browser module carried in the program. The first call
 * that passes the refusal check writes the module's bytes into an anonymous memory file, opens it
 * with dlopen through /proc/self/fd, and looks up its vesk_new_web_view entry point. That result,
 * or the reason it failed, is kept for the rest of the process. RefuseWebViews sets a reason under
 * a mutex, and every later NewWebView call then fails with it.
 */
#include "ui/WebView.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// The browser module's bytes, put into the program at build time
// (WebModuleBlob.S).
extern "C" const unsigned char vesk_web_module_start[];
extern "C" const unsigned char vesk_web_module_end[];

namespace vesk {

namespace {

using TNewView = TWebView* (*)(QWidget*);

// Opens the module from an anonymous in-memory file, so the program stays
// one file and nothing is written to the disk.
TNewView OpenModule(std::string& Error) {
    // MFD_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::memfd_create("vesk-web", MFD_CLOEXEC);
    if (fd < 0) {
        Error = std::string("cannot hold the web module: ") + std::strerror(errno);
        return nullptr;
    }
    const unsigned char* p = vesk_web_module_start;
    size_t left = static_cast<size_t>(vesk_web_module_end - vesk_web_module_start);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // An interrupted write is retried; a write of 0 bytes counts as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error = std::string("cannot hold the web module: ") + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd); // the mapping stays
    if (!module) {
        const char* why = ::dlerror();
        Error = std::string("cannot load the web module: ") + (why ? why : "unknown error");
        return nullptr;
    }
    auto make = reinterpret_cast<TNewView>(::dlsym(module, "vesk_new_web_view"));
    if (!make) Error = "the web module lacks its entry point";
    return make;
}

} // namespace

namespace {
std::mutex gRefusedLock;
std::string gRefused;
} // namespace

void RefuseWebViews(const std::string& Why) {
    std::lock_guard<std::mutex> lock(gRefusedLock);
    // An empty reason is replaced, so a non-empty gRefused always means refused.
    gRefused = Why.empty() ? std::string("web views are refused") : Why;
}

TWebView* NewWebView(QWidget* Parent, std::string& Error) {
    {
        std::lock_guard<std::mutex> lock(gRefusedLock);
        if (!gRefused.empty()) {
            Error = gRefused;
            return nullptr;
        }
    }
    static std::once_flag once;
    static TNewView make = nullptr;
    static std::string why;
    // The load is tried only once: a failure is remembered and returned to every later caller
    // without a retry.
    std::call_once(once, [] { make = OpenModule(why); });
    if (!make) {
        Error = why;
        return nullptr;
    }
    return make(Parent);
}

} // namespace vesk
