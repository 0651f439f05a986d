#pragma once
// Positioned reads and writes on a descriptor, which never move its
// position, and the few calls around them that the archives need: data made
// durable, a length cut, a copy inside the system. Each returns what the
// system call would (bytes done, or -1 with errno set) so that callers keep
// their retry and error rules on both systems.
#include <cstddef>
#include <cstdint>
#include <string>
#ifndef _WIN32
#include <sys/uio.h>
#endif

namespace vesk {

#ifdef _WIN32
// One buffer of a gathered read or write; the fields as POSIX names them.
struct TIoPart {
    void* iov_base;
    size_t iov_len;
};
#else
using TIoPart = iovec;
#endif

int64_t ReadAtFd(int Fd, void* Buffer, size_t Len, uint64_t Pos);
// Writes at the descriptor's position and moves it on, as write does.
int64_t WriteToFd(int Fd, const void* Buffer, size_t Len);
// Reads into Count parts one after the other from Pos on.
int64_t ReadAtFdV(int Fd, TIoPart* Parts, int Count, uint64_t Pos);
// Writes Count parts one after the other from Pos on.
int64_t WriteAtFdV(int Fd, const TIoPart* Parts, int Count, uint64_t Pos);
// Copies up to Len bytes from In at InPos to Out at OutPos without passing
// them through this process, and moves both positions on by what it copied.
// -1 with errno ENOSYS (or EXDEV, EINVAL...) where the system cannot: the
// caller then reads and writes.
int64_t CopyFdRange(int In, uint64_t& InPos, int Out, uint64_t& OutPos, size_t Len);
// Asks the system to start writing a range to the disk now, without waiting
// for it; a hint only.
void StartWriteback(int Fd, uint64_t From, uint64_t Len);
// Tells the system the file will be read from start to end once.
void AdviseSequential(int Fd);
// Forces the file's written data (and the size) to the disk: 0 or the error
// number. EINVAL from a file that cannot be synced (a pipe) is passed on.
int SyncFdData(int Fd);
// Cuts or extends the file to Size: 0 or the error number.
int TruncateFd(int Fd, uint64_t Size);
// A second descriptor of the same open file, closed on exec; -1 and errno.
int DupFd(int Fd);
// Closes Fd (nothing for -1): 0 or the error number the close reported.
int CloseFd(int Fd);

// Opens the file at Path, never through a link: for reading, or (Write) for
// writing, made when missing and emptied. -1 with errno set.
int OpenNoFollow(const std::string& Path, bool Write);
// Makes the file Path, which must not exist yet (EEXIST), for writing with
// the permission bits Mode (where the system has them). -1 with errno set.
int CreateNewFile(const std::string& Path, unsigned Mode = 0644);
// Makes a new file whose name is Template with its last six characters
// ("XXXXXX") replaced by ones no other file has, readable by all (0644);
// Template then holds the name. -1 with errno set.
int CreateUniqueFile(std::string& Template);
// Reads at the descriptor's position and moves it on, as read does.
int64_t ReadFromFd(int Fd, void* Buffer, size_t Len);
// Forces the file's data and its metadata to the disk: 0 or the error number.
int SyncFd(int Fd);
// Whether Fd and the file at Path are one and the same file.
bool SameFile(int Fd, const std::string& Path);
// How many descriptors this process may have open at once.
uint64_t OpenFileLimit();

// Deletes the regular file at Path (never through a link) when no other
// process holds a lock on it; false when it stays.
bool RemoveIfUnlocked(const std::string& Path);
// Seconds since the file at Path (not followed when a link) was last
// written (negative when its time lies ahead); false when it is not a
// regular file.
bool FileAge(const std::string& Path, int64_t& Seconds);

} // namespace vesk
