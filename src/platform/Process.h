#pragma once
// Starting other programs: the self-update hand-off and the game client.
#include <string>
#include <vector>

namespace vesk {

// Splits a command line as a shell would split words: blanks separate,
// double and single quotes group, a backslash outside single quotes escapes
// the next character. No shell runs and nothing is expanded.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

// Starts the program of a complete command line (path plus arguments) as a
// detached child in its own session and returns at once without reporting
// anything. When this process runs as root and PKEXEC_UID or SUDO_UID names
// the invoking user, the child drops to that user before it executes.
void RunProcess(const std::string& CommandLine);

// Like RunProcess with an argument vector; returns the child's pid, or -1
// when it could not be started (tests and the tool wait for it).
int StartDetached(const std::vector<std::string>& Argv, const std::string& WorkDir = "");

// Starts the game client: Exe from Dir with Parameters split as a shell
// would; a name ending in ".exe" runs through wine when wine is on the PATH.
// Returns false when nothing could be started.
bool StartClient(const std::string& Dir, const std::string& Exe, const std::string& Parameters);

// Searches PATH for an executable file; empty when not found.
std::string FindOnPath(const std::string& Name);

} // namespace vesk
