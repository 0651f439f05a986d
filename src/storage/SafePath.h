#pragma once
// Guard for names that come from downloaded files (archive entries, target
// archive names, client names of the remote configuration). Such a name is
// always taken relative to the game folder and must never reach outside it.
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Why a name was refused; gsOk when it is safe.
enum TGamePathRefusal : uint8_t {
    gsOk,
    gsEmpty,        // nothing but separators and "." components
    gsAbsolute,     // starts with "\" or "/"
    gsDrive,        // "C:\x" or "C:x"
    gsParent,       // a ".." component
    gsOutsideLink,  // an existing component (or the file itself) is a link leading outside
    gsBadCharacter, // a control character below 0x20
    gsNoFolder,     // no game folder was named (an empty name is never "/")
    gsWindowsName,  // on Windows: a device, stream, short or trimmed name (WindowsNames.h)
};

// Short English text for a refusal, for logs and the operator tool.
const char* GamePathRefusalText(TGamePathRefusal Reason);

// Splits Name (UTF-8, "\" or "/" between folder names) into its components,
// judging only its text: "." components and empty ones drop out.
TGamePathRefusal SplitGameName(std::string_view Name, std::vector<std::string_view>& Parts);

// Checks Name against the game folder GameDir. On success OutPath is GameDir
// followed by the name's components joined with "/". Existing components are
// resolved beneath the game folder by the kernel, so a link inside it that
// leads out (or dangles) refuses the name. Writers do not rely on this
// answer: they create and replace files relative to a folder handle (see
// SafeDir.h), which no link placed afterwards can redirect.
TGamePathRefusal CheckGamePath(const std::string& GameDir, std::string_view Name,
                               std::string& OutPath);

// The same as a yes/no answer.
inline bool SafeGamePath(const std::string& GameDir, std::string_view Name, std::string& OutPath) {
    return CheckGamePath(GameDir, Name, OutPath) == gsOk;
}

} // namespace vesk
