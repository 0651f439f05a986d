// Starting programs on Windows: CreateProcessW with a command line the
// child's runtime splits back into the same words.
#include "platform/Process.h"

#include "platform/Paths.h"
#include "platform/WinUtil.h"

#include <winsafer.h>

namespace vesk {

namespace {

// Only a token that can be opened for query and that reports elevation counts; any failure reads
// as not elevated, so the child then simply gets this process's own rights.
bool Elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION e{};
    DWORD got = 0;
    const bool elevated =
        GetTokenInformation(token, TokenElevation, &e, sizeof e, &got) && e.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

// The token of a normal user made from ours (the Safer "normal user"
// level): what an elevated patcher gives the game client and the browser.
HANDLE NormalUserToken() {
    // A null result from any step leaves StartDetached to start the child with this process's
    // rights, except for raPlayerOnly, which then starts nothing.
    SAFER_LEVEL_HANDLE level = nullptr;
    if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &level,
                          nullptr))
        return nullptr;
    HANDLE token = nullptr;
    if (!SaferComputeTokenFromLevel(level, nullptr, &token, 0, nullptr)) token = nullptr;
    SaferCloseLevel(level);
    // Some implementations (Wine's) answer with a handle that is no token.
    TOKEN_TYPE type{};
    DWORD got = 0;
    // Reading the token type serves only as a check that the handle answers as a token; the type
    // itself is not used.
    if (token && !GetTokenInformation(token, TokenType, &type, sizeof type, &got)) token = nullptr;
    return token;
}

} // namespace

// A bare name (no slash or backslash) is looked up on PATH first, so CreateProcessW always gets a
// full application name; -1 when it is not found.
int StartDetached(const std::vector<std::string>& Argv, const std::string& WorkDir, TRunAs As) {
    if (Argv.empty() || Argv[0].empty()) return -1;
    std::string program = Argv[0];
    if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos) {
        program = FindOnPath(program);
        if (program.empty()) return -1;
    }
    // The resolved path also replaces Argv[0] in the quoted command line, so the child's argv[0]
    // names the file that actually runs.
    std::vector<std::string> args = Argv;
    args[0] = program;
    std::wstring line = Widen(QuoteCommandLine(args));
    const std::wstring app = Widen(program), dir = Widen(WorkDir);
    HANDLE token = nullptr;
    // Only an elevated process lowers the child's rights, and raSelf keeps them; when no lowered
    // token can be made, raPlayer still starts the child with ours.
    if (As != raSelf && Elevated()) {
        token = NormalUserToken();
        if (!token && As == raPlayerOnly) return -1;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The child gets a process group of its own; no handles are inherited (FALSE) and it gets this
    // process's environment (nullptr).
    const DWORD flags = CREATE_NEW_PROCESS_GROUP;
    const BOOL ok =
        token ? CreateProcessAsUserW(token, app.c_str(), line.data(), nullptr, nullptr, FALSE,
                                     flags, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)
              : CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (token) CloseHandle(token);
    if (!ok) return -1;
    // Both handles are closed at once: the child keeps running, and its id is all the caller gets
    // back.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return int(pi.dwProcessId);
}

bool RunProcess(const std::vector<std::string>& Argv, TRunAs As) {
    // Windows keeps no zombies: nobody needs to wait for the child.
    return StartDetached(Argv, "", As) > 0;
}

int64_t CurrentProcessId() {
    return GetCurrentProcessId();
}

bool ProcessGone(int64_t Pid) {
    // Ids outside 1..MAXDWORD cannot name a process here and count as not gone.
    if (Pid <= 0 || Pid > MAXDWORD) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(Pid));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    // A zero timeout only polls: the handle is signalled once the process has ended, and any other
    // failure to open it leaves the answer false.
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

std::string FindOnPath(const std::string& Name) {
    // A name containing a separator is taken as a path and is returned as given when the file
    // exists, with no PATH search.
    if (Name.find('/') != std::string::npos || Name.find('\\') != std::string::npos)
        return FileExists(Name) ? Name : "";
    const std::wstring name = Widen(Name);
    // ".exe" is added only to names without a dot: "wine" is looked up as "wine.exe", while
    // "tool.bat" is searched as it stands.
    const wchar_t* ext = Name.find('.') == std::string::npos ? L".exe" : nullptr;
    // The first call, with no buffer, returns the size needed including the terminating null; the
    // second returns the length without it, so got >= n means the answer changed between the
    // calls.
    const DWORD n = SearchPathW(nullptr, name.c_str(), ext, 0, nullptr, nullptr);
    if (n == 0) return "";
    std::wstring buf(n, L'\0');
    const DWORD got = SearchPathW(nullptr, name.c_str(), ext, n, buf.data(), nullptr);
    if (got == 0 || got >= n) return "";
    buf.resize(got);
    return NarrowPath(buf);
}

bool StartClient(const std::string& Dir, const std::string& Exe, const std::string& Parameters) {
    if (Exe.empty()) return false;
    const std::string exe = ToDiskPath(Exe);
    // An exe starting with "/" or with a drive letter ("C:...") is used as is; any other is joined
    // onto Dir.
    const bool absolute = exe[0] == '/' || (exe.size() > 1 && exe[1] == ':');
    std::vector<std::string> argv{absolute ? exe : JoinPath(Dir, exe)};
    for (auto& a : SplitCommandLine(Parameters))
        argv.push_back(a);
    // Dir is also the child's working folder, and the child runs as raPlayer.
    return StartDetached(argv, Dir) > 0;
}

} // namespace vesk
