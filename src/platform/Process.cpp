#include "platform/Process.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk {

std::vector<std::string> SplitCommandLine(const std::string& CommandLine) {
    std::vector<std::string> words;
    std::string cur;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < CommandLine.size(); ++i) {
        char c = CommandLine[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < CommandLine.size() &&
                       (CommandLine[i + 1] == '"' || CommandLine[i + 1] == '\\')) {
                cur += CommandLine[++i];
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < CommandLine.size()) {
            cur += CommandLine[++i];
            inWord = true;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(cur);
    return words;
}

namespace {

// Drops root to the invoking user named by pkexec or sudo, if any.
void DropToInvokingUser() {
    if (::geteuid() != 0) return;
    const char* id = std::getenv("PKEXEC_UID");
    if (!id || !*id) id = std::getenv("SUDO_UID");
    if (!id || !*id) return;
    char* end = nullptr;
    long uid = std::strtol(id, &end, 10);
    if (*end || uid <= 0) return;
    struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
    if (pw) {
        if (::initgroups(pw->pw_name, gid) != 0) ::_exit(126);
    } else if (::setgroups(0, nullptr) != 0) {
        ::_exit(126);
    }
    if (::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
}

} // namespace

int StartDetached(const std::vector<std::string>& Argv, const std::string& WorkDir) {
    if (Argv.empty()) return -1;
    // The exec status travels back through a close-on-exec pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        if (!WorkDir.empty() && ::chdir(WorkDir.c_str()) != 0) {
            int e = errno;
            (void)!::write(fds[1], &e, sizeof e);
            ::_exit(127);
        }
        DropToInvokingUser();
        std::vector<char*> av;
        for (const auto& a : Argv)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        ::execvp(av[0], av.data());
        int e = errno;
        (void)!::write(fds[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(fds[1]);
    int e = 0;
    ssize_t n;
    do {
        n = ::read(fds[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void RunProcess(const std::string& CommandLine) {
    auto argv = SplitCommandLine(CommandLine);
    if (argv.empty()) return;
    // Double fork: the started program is adopted by init and never left as
    // a zombie of ours, and our exit does not wait for it.
    pid_t mid = ::fork();
    if (mid < 0) return;
    if (mid == 0) {
        StartDetached(argv);
        ::_exit(0);
    }
    ::waitpid(mid, nullptr, 0);
}

std::string FindOnPath(const std::string& Name) {
    if (Name.find('/') != std::string::npos) return ::access(Name.c_str(), X_OK) == 0 ? Name : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        // An empty PATH element means the current folder.
        std::string cand = end > start ? p.substr(start, end - start) : std::string(1, '.');
        cand.push_back('/');
        cand.append(Name);
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return "";
}

bool StartClient(const std::string& Dir, const std::string& Exe, const std::string& Parameters) {
    if (Exe.empty()) return false;
    std::string exe = ToDiskPath(Exe);
    std::string full = exe[0] == '/' ? exe : JoinPath(Dir, exe);
    std::vector<std::string> argv;
    std::string lower = LowerAZ(exe);
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
        std::string wine = FindOnPath("wine");
        if (!wine.empty()) argv.push_back(wine);
    }
    argv.push_back(full);
    for (auto& a : SplitCommandLine(Parameters))
        argv.push_back(a);
    return StartDetached(argv, Dir) > 0;
}

} // namespace vesk
