/*
 * Starts test programs without waiting, reaps them, and finds the patcher binary from the tool's
 * location.
 */
#include "RunControl.h"

#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vesktest {

// ".../build/tools/vesk-tool": the first rfind finds the last '/', the second the one before
// "tools", leaving ".../build".
std::string PatcherPath() {
    // build/tools/vesk-tool -> build/src/app/vesk
    std::string tool = ToolPath();
    const auto slash = tool.rfind('/');
    const std::string build = tool.substr(0, tool.rfind('/', slash - 1));
    return build + "/src/app/vesk";
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& ErrFile) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (!ErrFile.empty()) {
            // O_APPEND lets several runs share one error file.
            const int err = ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(err, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    // A wait interrupted by a signal is retried.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    WaitExit(pid);
}

} // namespace vesktest
