#pragma once
// Power-cut states of a real write path. A program runs with the preloaded
// recorder (crash_recorder.c), which logs every file change it makes under
// one folder; from the folder as it was before and that log, the states a
// power cut could leave are rebuilt, under the strict rules:
//  - a file's data (writes, truncations, fallocate) is durable only after an
//    fsync/fdatasync of that file, or when written through O_SYNC/O_DSYNC;
//    its permissions (chmod) only after an fsync of it;
//  - a name (create, link, rename, delete, mkdir) only after an fsync of its
//    folder, of both folders for a rename between two;
//  - sync/syncfs make everything before them durable;
//  - a file whose name never became durable is gone.
// A cut after the first K operations leaves everything durable by then plus
// any subset of the rest of those K (whole operations, landing in their
// order; a rename may land without the data it names; a name change whose
// source is not there in that state does not land).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesktest {

class TCrashRecording {
public:
    // Takes the folder as it is now: call before the recorded run.
    explicit TCrashRecording(const std::string& Root);
    ~TCrashRecording();
    TCrashRecording(const TCrashRecording&) = delete;
    TCrashRecording& operator=(const TCrashRecording&) = delete;

    // Runs Argv (no shell) with the recorder preloaded, watching the folder.
    // DropSync > 0 makes the DropSync-th fsync/fdatasync under the folder do
    // nothing (a planted fault). Returns the exit code (-1: killed).
    int Run(const std::vector<std::string>& Argv, int DropSync = 0);
    const std::string& Output() const { return fOutput; }
    // Reads the log again: for programs the run started that go on after
    // it ended.
    void Reload() { Load(); }

    // The operations logged by the runs so far (fails the test on an entry it
    // cannot model).
    size_t OpCount() const { return fOps.size(); }
    // How many of them are fsync/fdatasync calls under the folder (files and
    // folders).
    size_t SyncCount() const;
    // Operation I: its kind (the recorder's letter), and for a write its
    // offset and length.
    char Kind(size_t I) const { return fOps[I].Kind; }
    int64_t Offset(size_t I) const { return fOps[I].Off; }
    int64_t Length(size_t I) const { return fOps[I].Len; }
    // Operation I in words, for messages ("rename a -> b", "write 4096 at 0
    // of file 7"...).
    std::string Describe(size_t I) const;

    // Writes into Dir (fresh, empty) the state a cut after the first Cut
    // operations leaves when, of those not yet durable, exactly the ones
    // with Landed[i] true reached the disk (Landed empty: none did).
    void Build(size_t Cut, const std::vector<bool>& Landed, const std::string& Dir) const;
    // Whether operation I is durable within the first Cut operations.
    bool DurableBy(size_t I, size_t Cut) const { return fDurableAt[I] < Cut; }

private:
    struct TOp {
        char Kind = 0;
        uint64_t Ino = 0; // model inode
        uint64_t Dir = 0, Dir2 = 0;
        int64_t Off = 0, Len = 0;
        unsigned Flags = 0;
        std::string Path, Path2, Data;
    };
    void Load();
    // Writes the file Ino of a state at Path: its content before the run,
    // then Changes (writes, truncations, fallocate) in their order.
    void WriteState(const std::string& Path, uint64_t Ino, const std::vector<const TOp*>& Changes,
                    unsigned Mode) const;

    std::string fRoot, fLog, fOutput;
    uint64_t fRootIno = 0;
    // The folder before the run: names to model inodes, inode contents.
    std::map<std::string, uint64_t> fNames0;
    std::map<uint64_t, std::string> fData0;
    std::map<uint64_t, bool> fIsDir0;
    std::map<uint64_t, unsigned> fMode0;  // permissions
    std::map<uint64_t, uint64_t> fInoMap; // disk inode -> model inode
    uint64_t fNextModel = 1;
    std::vector<TOp> fOps;
    std::vector<size_t> fDurableAt;
};

// How many states of each kind a check goes through.
struct TCrashPlan {
    size_t MaxCuts = 400;      // cut points, sampled evenly when there are more
    size_t MaxSingles = 300;   // pending operations missing alone / landed alone before a flush
    size_t RandomStates = 250; // seeded random partial states
    unsigned Seed = 1;
    std::string Scratch; // where states are built (empty: the temporary folder)
};

// What a state is, for messages.
struct TCrashState {
    size_t Cut = 0;
    std::string What; // "durable", "all landed", "all but one", "only one", "random #n"
};

// The states: for each cut point (sampled evenly past MaxCuts) only what was
// durable, and everything written; just before each flush and at the end,
// each pending operation missing alone and landed alone; then seeded random
// subsets at random cut points.
// Builds each state into a fresh folder and calls Check on it; Check returns
// an empty string when the state is sound and the fault otherwise. Stops at
// the first fault (returned, with the state), else returns "". States counts
// the states checked.
std::string CheckCrashStates(const TCrashRecording& Rec, const TCrashPlan& Plan,
                             const std::function<std::string(const std::string& Dir)>& Check,
                             size_t& States);

} // namespace vesktest
