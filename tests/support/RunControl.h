#pragma once
// Starting a program without waiting for it, killing it, and the patcher's
// binaries of this build.
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesktest {

// The patcher program of this build (beside the tool's build folder).
std::string PatcherPath();

// Starts argv with standard input and output on /dev/null and standard
// error into ErrFile (when given); returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& ErrFile = "");
// Waits for pid; returns its exit code, or -1 when a signal ended it.
int WaitExit(pid_t pid);
// Sends SIGKILL and reaps the process.
void KillAndReap(pid_t pid);

// Polls Condition every 20 ms for up to Seconds; true once it held.
template <class F> bool WaitUntil(F&& Condition, double Seconds);

} // namespace vesktest

#include <chrono>
#include <thread>

template <class F> bool vesktest::WaitUntil(F&& Condition, double Seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Condition();
}
