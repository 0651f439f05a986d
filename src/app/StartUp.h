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
inline constexpr const char* cParseErrorMessage = "Config parsing error around line ";
inline constexpr const char* cNoDisplayMessage =
    "no display found (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset): "
    "patching in this terminal instead of a window";

enum TProcessMode { pmNormal, pmCopy, pmCleanup };

// The mode the first argument selects; Target receives the copy mode's name.
TProcessMode ChooseMode(const std::vector<std::string>& Args, std::string& Target);

// True when a window can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set and not empty.
bool HasDisplay();

// Elevation is needed only when the start folder cannot be written (probe
// file) and the process does not already run as root.
bool NeedsElevation();
// Restarts the program through pkexec with the same arguments (and the
// display and language of the session) and waits for it; false when that
// could not be done.
bool ElevateSelf(const std::vector<std::string>& Args);

// Copy mode: copies the running program over AppDir + Name (11 attempts,
// 1000 ms apart), then starts that program in cleanup mode.
void CopyMode(const std::string& Name);
// Cleanup mode: deletes AppDir + "tmp.exe" (11 attempts, 1000 ms apart).
void CleanupMode();

// A message for the player: a box captioned "Vesk Patcher" when there is a
// window system, otherwise standard error.
void ShowMessage(const std::string& Text, bool Error = false);

int Main(int argc, char** argv);

} // namespace vesk::app
