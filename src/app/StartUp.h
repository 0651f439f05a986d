#pragma once
// The whole life of the patcher process, split into steps the tests and the
// program share.
#include <string>
#include <vector>

namespace vesk::app {

inline constexpr const char* cCaption = "Vesk Patcher";
inline constexpr const char* cNoConfigMessage =
    "Vesk Patcher cannot launch without configuration data.";
inline constexpr const char* cElevateFailedMessage = "Failed to elevate patcher process.";
inline constexpr const char* cNoDisplayMessage =
    "no display found (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset): "
    "patching in this terminal instead of a window";

enum TProcessMode { pmNormal, pmCopy, pmCleanup };

// The mode the first argument selects; Target receives the copy mode's name.
TProcessMode ChooseMode(const std::vector<std::string>& Args, std::string& Target);

// True when a window can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set and not empty.
bool HasDisplay();

// Switches an elevated restart puts before the program's own arguments:
// cSessionSwitch followed by NAME=VALUE, once per variable of the session,
// then cArgsSwitch and the arguments unchanged. The program's own switches
// all begin with "@", so these cannot be taken for one of them.
inline constexpr const char* cSessionSwitch = "--vesk-session";
inline constexpr const char* cArgsSwitch = "--vesk-args";
// The one program an elevation runs; never one found on the PATH, which the
// player (or anything running as the player) can change.
inline constexpr const char* cPkexec = "/usr/bin/pkexec";

// True when Dir can be written: a file can be made in it, through a handle
// of the folder (an unnamed file where the file system has them).
bool FolderWritable(const std::string& Dir);
// Elevation is needed only when the program folder cannot be written and
// the process does not already run as root.
bool NeedsElevation();
// The argument vector that restarts Program through Pkexec with Args and
// the session's display and language (the variables of the session that are
// set now).
std::vector<std::string> ElevationArgv(const std::string& Pkexec, const std::string& Program,
                                       const std::vector<std::string>& Args);
// Takes an elevated restart's switches off the front of Args and sets the
// session variables they carry (only the names a session passes); true when
// Args began with them.
bool TakeSessionSwitches(std::vector<std::string>& Args);
// Restarts the program through pkexec with the same arguments (and the
// display and language of the session) and waits for it; false when that
// could not be done.
bool ElevateSelf(const std::vector<std::string>& Args);

// Copy mode: puts a copy of the running program in place of AppDir + Name
// (11 attempts, 1000 ms apart): written beside it under a temporary name,
// made durable and executable, then renamed over it, so the old program
// stays whole until the new one is complete. Then starts that program in
// cleanup mode; with Restart (the patcher that handed over asked for it,
// cRestartSwitch after the name) and a copy that succeeded, asking it to
// carry on with the player's run.
void CopyMode(const std::string& Name, bool Restart);
// Cleanup mode: deletes AppDir + "tmp.exe" (11 attempts, 1000 ms apart);
// with Restart (cRestartSwitch after "@ucu"), then starts this program once
// in normal mode.
void CleanupMode(bool Restart);

// A message for the player: a box captioned "Vesk Patcher" when there is a
// window system, otherwise standard error.
void ShowMessage(const std::string& Text, bool Error = false);

int Main(int argc, char** argv);

} // namespace vesk::app
