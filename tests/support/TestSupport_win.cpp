// The tests' helpers in the Windows build: the same folders, files and
// child programs through the system's wide calls.
#include "TestSupport.h"

#include "platform/CommandLine.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vesktest {

namespace {
// A path of the program's UTF-8 as the library's path (whose narrow strings
// would be taken in the ANSI code page).
fs::path P(const std::string& Path) {
    return fs::path(vesk::Widen(Path));
}
} // namespace

TempDir::TempDir(const std::string& Base) {
    static std::atomic<unsigned> counter{0};
    const fs::path base = Base.empty() ? fs::temp_directory_path() : P(Base);
    for (;;) {
        const fs::path p = base / ("vesk-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            fPath = vesk::NarrowPath(p.wstring());
            return;
        }
        if (ec) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
    }
}

TempDir::~TempDir() {
    RemoveTree(fPath);
}

// No small file systems to mount here.
SmallDisk::SmallDisk(size_t) : fWhy("no small disks in the Windows build") {}
SmallDisk::~SmallDisk() = default;
bool SmallDisk::Resize(size_t) {
    return false;
}
size_t SmallDisk::Free() const {
    return 0;
}

void WriteFile(const std::string& path, const std::string& data) {
    const fs::path p = P(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(P(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(P(path), ec));
}

std::vector<std::string> ListTree(const std::string& Dir) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path root = P(Dir);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (!it->is_directory())
            out.push_back(vesk::NarrowPath(fs::relative(it->path(), root).wstring()));
    std::sort(out.begin(), out.end());
    return out;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(P(path), ec);
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env) {
    RunResult r;
    if (argv.empty()) return r;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inR, inW, outR, outW, errR, errW;
    if (!CreatePipe(&inR, &inW, &inherit, 0)) return r;
    CreatePipe(&outR, &outW, &inherit, 0);
    CreatePipe(&errR, &errW, &inherit, 0);
    // Our ends stay ours: only the child's ends are inherited.
    for (HANDLE h : {inW, outR, errR})
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR;
    si.hStdOutput = outW;
    si.hStdError = errW;
    // The environment: ours with Env's "NAME=VALUE" entries over it.
    std::wstring block;
    if (!env.empty()) {
        std::vector<std::wstring> vars;
        if (wchar_t* all = GetEnvironmentStringsW()) {
            for (const wchar_t* v = all; *v; v += wcslen(v) + 1)
                vars.emplace_back(v);
            FreeEnvironmentStringsW(all);
        }
        for (const auto& e : env) {
            const std::wstring w = vesk::Widen(e);
            const std::wstring name = w.substr(0, w.find(L'=') + 1);
            std::erase_if(vars, [&](const std::wstring& v) {
                return CompareStringOrdinal(v.c_str(), int(std::min(v.size(), name.size())),
                                            name.c_str(), int(name.size()), TRUE) == CSTR_EQUAL;
            });
            vars.push_back(w);
        }
        for (const auto& v : vars)
            block += v + L'\0';
        block += L'\0';
    }
    std::wstring line = vesk::Widen(vesk::QuoteCommandLine(argv));
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       block.empty() ? nullptr : block.data(), nullptr, &si, &pi);
    for (HANDLE h : {inR, outW, errW})
        CloseHandle(h);
    auto drain = [](HANDLE h, std::string& to) {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
            to.append(buf, n);
    };
    std::thread out, err;
    if (started) {
        out = std::thread(drain, outR, std::ref(r.out));
        err = std::thread(drain, errR, std::ref(r.err));
        DWORD put = 0;
        for (size_t done = 0; done < input.size(); done += put)
            if (!::WriteFile(inW, input.data() + done, DWORD(input.size() - done), &put, nullptr))
                break;
    }
    CloseHandle(inW);
    if (started) {
        out.join();
        err.join();
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exitCode = int(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(outR);
    CloseHandle(errR);
    return r;
}

RunResult RunTool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, input);
}

} // namespace vesktest
