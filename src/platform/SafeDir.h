#pragma once
// A folder opened once, under which files are made, replaced and deleted by
// names relative to it. The kernel resolves every name beneath the folder
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the call is
// missing, a walk component by component with O_NOFOLLOW that follows links
// by hand under the same rules), so a link that leads out is never
// followed, also one placed after a name was looked at. Folder handles are
// opened once and reused for every file in them.
#include <cstdint>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#ifdef _WIN32
#include "platform/OpenFlags_win.h"
#endif

namespace vesk {

// How a name beneath a folder handle came out.
enum TBeneath : uint8_t {
    bnOk,
    bnMissing,   // a component does not exist
    bnOutside,   // a link leads out of the folder, or dangles
    bnNotFolder, // a component that must be a folder is something else
    bnFailed,    // any other error (the error number tells)
};

class TSafeDir {
public:
    TSafeDir() = default;
    ~TSafeDir();
    TSafeDir(const TSafeDir&) = delete;
    TSafeDir& operator=(const TSafeDir&) = delete;

    // Opens the folder Path; links on the way to it are followed. An empty
    // path is refused (it is neither "/" nor "."). False with errno set.
    bool Open(const std::string& Path);
    void Close();
    bool IsOpen() const { return fRoot >= 0; }
    const std::string& Path() const { return fPath; }
    int Root() const { return fRoot; }

    // The folder Rel ("a/b", "" for the root itself) beneath the root, made
    // with its missing parents when Create is set. Fd is lent: it stays valid
    // until the next call of Folder.
    TBeneath Folder(const std::string& Rel, bool Create, int& Fd, int& Error);
    // Opens Rel beneath the root with Flags (O_CLOEXEC is added); a link on
    // the way is followed only while it stays beneath. The caller closes Fd.
    TBeneath OpenBeneath(const std::string& Rel, int Flags, int& Fd, int& Error);
    // What lies at Leaf in the folder Dir (which is Rel beneath the root),
    // links not followed. A link is looked through: bnOutside when it leads
    // out or dangles. Exists is false (and the result bnOk) when nothing is
    // there.
    TBeneath Inspect(int Dir, const std::string& Rel, const std::string& Leaf, struct stat& St,
                     bool& Exists, int& Error);
    // The device and inode of the folder Fd that Folder gave for Rel: looked
    // up once per handle, since a handle names the same folder for as long
    // as it is open. False when it cannot be read.
    bool Identity(const std::string& Rel, int Fd, dev_t& Dev, ino_t& Ino);

private:
    TBeneath Resolve(const std::string& Rel, int Flags, int& Fd, int& Error);
    TBeneath MakeFolder(const std::string& Rel, int& Fd, int& Error);
    void Remember(const std::string& Rel, int Fd);

    // Folder handles by path, the most recently used first in fOrder.
    struct TIdentity {
        bool Known = false;
        dev_t Dev = 0;
        ino_t Ino = 0;
    };
    struct TCached {
        int Fd;
        std::list<std::string>::iterator Place;
        TIdentity Id;
    };
    int fRoot = -1;
    TIdentity fRootId;
    std::string fPath;
    std::unordered_map<std::string, TCached> fFolders;
    std::list<std::string> fOrder;
    std::string fLastRel;
    int fLastFd = -1;
};

// New content for the file Leaf of the folder Dir, put in place whole by
// Commit: the file is replaced whole or not at all, whatever happens
// meanwhile. Where the file system and kernel allow it the content is an
// unnamed file (O_TMPFILE) linked in under Leaf, which a kill leaves no
// trace of; otherwise it is written under a hidden temporary name beside
// Leaf and renamed over it. A replaced file's mode (and, for root, its
// owner) carry over to the new one.
class TReplaceFile {
public:
    TReplaceFile() = default;
    ~TReplaceFile() { Abort(); }
    TReplaceFile(const TReplaceFile&) = delete;
    TReplaceFile& operator=(const TReplaceFile&) = delete;

    // False with Error set when no new file can be made. Unnamed: try an
    // unnamed file first; it is cleared when this file system cannot make
    // one, so the caller need not try again.
    bool Begin(int Dir, const std::string& Leaf, bool& Unnamed, int& Error);
    // An unnamed file on the file system of the folder Root, made before its
    // folder is known (on another thread than the one that commits it);
    // false when none can be made there. Target then names its place.
    bool BeginUnnamed(int Root);
    // Where a file begun with BeginUnnamed goes: Leaf of the folder Dir, on
    // the same mount as Root.
    void Target(int Dir, const std::string& Leaf);
    int Fd() const { return fFd; }
    // Puts the new file in place over Leaf; 0 or the error number (the new
    // file is gone then, the old one untouched). Old: the status of the file
    // replaced. MustBeNew: only while nothing stands at Leaf; EEXIST (or,
    // where the file system cannot tell, EINVAL) leaves the new file waiting
    // for a second Commit once the caller has looked at what is there.
    int Commit(const struct stat* Old, bool MustBeNew);
    // Drops the new content; the old file stays as it was.
    void Abort();

    // The temporary name of Leaf: hidden, beside it, recognisable.
    static std::string TempName(const std::string& Leaf);

private:
    // Gives the unnamed file the name Name in the folder.
    int LinkAs(const std::string& Name);

    int fDir = -1;
    int fFd = -1;
    bool fUnnamed = false;
    bool fClosed = false;
    std::string fLeaf, fTemp;
};

// The mount the folder Fd lies on, to tell whether a file can be linked
// from one folder into another; false where the system does not say.
bool MountOf(int Fd, uint64_t& Mount);

// Renames From to To (both relative to their folder descriptors) unless To
// exists. File systems without RENAME_NOREPLACE (some FUSE mounts) get a
// hard link and an unlink, and those without hard links a look and a plain
// rename. Returns 0 or the error number (EEXIST when To exists).
int RenameNoReplace(int FromDir, const std::string& From, int ToDir, const std::string& To);

// The identity (device and file number) of the folder Fd; false on failure.
bool ReadFolderIdentity(int Fd, dev_t& Dev, ino_t& Ino);
// A descriptor of its own for the folder Dir, on which the system takes a
// sync; -1 with errno set.
int ReopenFolder(int Dir);
// Makes what was written on the file system of the folder Dir durable: 0 or
// the error number. Windows has no such call; there every file is made
// durable as it is put in place, and this does nothing.
int SyncFileSystemOf(int Dir);
// Deletes the file Leaf of the folder Dir (a link itself, never what it
// leads to): 0 or the error number (ENOENT, EISDIR for a folder).
int DeleteBeneath(int Dir, const std::string& Leaf);

// Test hooks: resolve by the component walk as on kernels without openat2;
// make RenameNoReplace start at fallback Level (0: none, 1: link and unlink,
// 2: look and rename); never use unnamed files in TReplaceFile.
void SetBeneathWalkForTests(bool Walk);
void SetNamedTempFilesForTests(bool Named);
void SetRenameFallbackForTests(int Level);

} // namespace vesk
