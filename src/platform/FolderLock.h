#pragma once
// One patcher at a time per game folder: an advisory lock (an open file
// description lock, as every lock of this program) on a small lock file in
// the folder, held for as long as the object lives or until Release.
#include <cstdint>
#include <string>

namespace vesk {

// The lock file's name inside the folder it guards.
inline constexpr const char* kFolderLockName = ".vesk.lock";

class TFolderLock {
public:
    enum TResult : uint8_t {
        flLocked,      // this object holds the folder now
        flHeld,        // another patcher holds it
        flUnavailable, // no lock file can be made (a read-only folder); nothing held
    };

    TFolderLock() = default;
    ~TFolderLock() { Release(); }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // Tries once, without waiting.
    TResult Acquire(const std::string& Folder);
    void Release();
    bool Locked() const { return fFd >= 0; }

    // Whether another holder has Folder locked right now.
    static bool IsHeld(const std::string& Folder);

private:
    int fFd = -1;
};

} // namespace vesk
