#pragma once
// Starting other programs: the self-update hand-off and the game client.
#include "platform/CommandLine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// Whose rights a started program runs with.
enum TRunAs : unsigned char {
    // When this process runs as root and PKEXEC_UID or SUDO_UID names the
    // invoking user, the child drops to that user (group list, group, user)
    // before it executes, with HOME, USER, LOGNAME and SHELL of that user;
    // otherwise it runs as this process does.
    raPlayer,
    // As raPlayer, but a root process with no invoking user to drop to
    // starts nothing: for what must never run as root (the desktop's
    // browser).
    raPlayerOnly,
    // With this process's own rights: the patcher's own hand-off, which
    // writes where the patcher itself had to write.
    raSelf,
};

// Starts the program Argv[0] with the arguments Argv[1..] (no command line is
// parsed) as a detached child in its own session and returns at once; true
// when the program was started (it was found and executed). Nobody waits
// for it: a small thread reaps it.
bool RunProcess(const std::vector<std::string>& Argv, TRunAs As = raPlayer);

// Like RunProcess; returns the child's pid, or -1 when it could not be
// started (tests and the tool wait for it).
int StartDetached(const std::vector<std::string>& Argv, const std::string& WorkDir = "",
                  TRunAs As = raPlayer);

// Starts the game client: Exe from Dir with Parameters split as a shell
// would; a name ending in ".exe" runs through wine when wine is on the PATH.
// Returns false when nothing could be started.
bool StartClient(const std::string& Dir, const std::string& Exe, const std::string& Parameters);

// This process's number, and whether the process of that number has ended
// (false while it runs, or when the system does not say).
int64_t CurrentProcessId();
bool ProcessGone(int64_t Pid);

// Searches PATH for an executable file; empty when not found.
std::string FindOnPath(const std::string& Name);

} // namespace vesk
