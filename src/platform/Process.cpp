#include "platform/Process.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk {

namespace {

// Everything a child needs, prepared before it exists: the child of a
// threaded process may only make system calls that are safe after a fork,
// so no allocation, user lookup or PATH search happens there.
struct TSpawnPlan {
    std::string Program; // resolved path
    std::vector<std::string> Args;
    std::vector<char*> Argv;
    std::string WorkDir;
    bool Drop = false;
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;
    // The environment of a child that drops to the invoking user; empty
    // otherwise (the child keeps this process's).
    std::vector<std::string> Env;
    std::vector<char*> Envp;
};

// The environment for a program run as the user of Pw: ours, with the
// variables that name the user or their home taken from the user database
// (under pkexec or sudo they still name root, and a program would look for
// its settings in /root). Without an entry they are left out.
void PlanUserEnvironment(TSpawnPlan& Plan, const struct passwd* Pw) {
    static constexpr std::string_view kOwn[] = {"HOME=", "USER=", "LOGNAME=", "SHELL="};
    Plan.Env.clear();
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        bool own = false;
        for (const auto k : kOwn)
            own = own || v.substr(0, k.size()) == k;
        if (!own) Plan.Env.emplace_back(v);
    }
    if (Pw) {
        Plan.Env.push_back(std::string("HOME=") + (Pw->pw_dir ? Pw->pw_dir : "/"));
        Plan.Env.push_back(std::string("USER=") + Pw->pw_name);
        Plan.Env.push_back(std::string("LOGNAME=") + Pw->pw_name);
        Plan.Env.push_back(std::string("SHELL=") +
                           (Pw->pw_shell && *Pw->pw_shell ? Pw->pw_shell : "/bin/sh"));
    }
    Plan.Envp.clear();
    for (auto& e : Plan.Env)
        Plan.Envp.push_back(e.data());
    Plan.Envp.push_back(nullptr);
}

// Root started through pkexec or sudo hands its children back to the user
// who asked: PKEXEC_UID or SUDO_UID names that user. False when no such
// user is named.
bool PlanUserDrop(TSpawnPlan& Plan) {
    const char* id = std::getenv("PKEXEC_UID");
    if (!id || !*id) id = std::getenv("SUDO_UID");
    if (!id || !*id) return false;
    char* end = nullptr;
    const long uid = std::strtol(id, &end, 10);
    if (*end || uid <= 0) return false;
    Plan.Drop = true;
    Plan.Uid = static_cast<uid_t>(uid);
    Plan.Gid = static_cast<gid_t>(uid);
    Plan.Groups.clear();
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(Plan.Uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        Plan.Gid = pw.pw_gid;
        int n = 64;
        Plan.Groups.resize(size_t(n));
        while (::getgrouplist(pw.pw_name, pw.pw_gid, Plan.Groups.data(), &n) < 0) {
            if (n <= int(Plan.Groups.size())) n = int(Plan.Groups.size()) * 2;
            Plan.Groups.resize(size_t(n));
        }
        Plan.Groups.resize(size_t(n));
    }
    // Without an entry in the user database the child keeps no groups.
    PlanUserEnvironment(Plan, found);
    return true;
}

bool PlanSpawn(const std::vector<std::string>& Argv, const std::string& WorkDir, TRunAs As,
               TSpawnPlan& Plan) {
    if (Argv.empty() || Argv[0].empty()) return false;
    Plan.Program = FindOnPath(Argv[0]);
    if (Plan.Program.empty()) return false;
    Plan.Args = Argv;
    Plan.Argv.clear();
    for (auto& a : Plan.Args)
        Plan.Argv.push_back(a.data());
    Plan.Argv.push_back(nullptr);
    Plan.WorkDir = WorkDir;
    if (As != raSelf && ::geteuid() == 0 && !PlanUserDrop(Plan) && As == raPlayerOnly) return false;
    return true;
}

// The child's side, between vfork and exec: async-signal-safe calls only.
// The credentials change through the raw system calls, since the library's
// wrappers would try to reach the parent's other threads.
[[noreturn]] void ChildExec(const TSpawnPlan& Plan, int ErrFd, const sigset_t& Mask) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool caught = !(old.sa_flags & SA_SIGINFO)
                                ? old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN
                                : true;
        if (caught || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &Mask, nullptr);
    int err = 0;
    if (::setsid() < 0) err = errno;
    if (!err && !Plan.WorkDir.empty() && ::chdir(Plan.WorkDir.c_str()) != 0) err = errno;
    if (!err && Plan.Drop) {
        if (::syscall(SYS_setgroups, Plan.Groups.size(), Plan.Groups.data()) != 0 ||
            ::syscall(SYS_setgid, Plan.Gid) != 0 || ::syscall(SYS_setuid, Plan.Uid) != 0)
            err = errno;
    }
    if (!err) {
        ::execve(Plan.Program.c_str(), Plan.Argv.data(),
                 Plan.Envp.empty() ? environ : Plan.Envp.data());
        err = errno;
    }
    (void)!::write(ErrFd, &err, sizeof err);
    ::_exit(127);
}

// Starts the planned child; its pid, or -1 when it could not be started.
pid_t Spawn(const TSpawnPlan& Plan) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // No signal handler may run in the child on the parent's stack.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) ChildExec(Plan, fds[1], old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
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

} // namespace

int StartDetached(const std::vector<std::string>& Argv, const std::string& WorkDir, TRunAs As) {
    TSpawnPlan plan;
    if (!PlanSpawn(Argv, WorkDir, As, plan)) return -1;
    return Spawn(plan);
}

bool RunProcess(const std::vector<std::string>& Argv, TRunAs As) {
    const pid_t pid = StartDetached(Argv, "", As);
    if (pid <= 0) return false;
    // Nobody waits for the started program; a small thread reaps it so it
    // never lingers as a zombie of ours. It touches nothing else.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

int64_t CurrentProcessId() {
    return ::getpid();
}

bool ProcessGone(int64_t Pid) {
    return Pid > 0 && Pid <= INT32_MAX && ::kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH;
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
