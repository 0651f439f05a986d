/*
 * Records a program's file system calls under one folder and rebuilds that folder as it could look
 * after a crash at any point. The TCrashRecording constructor snapshots the tree (names, folder
 * flags, permissions, contents), keyed by model numbers that stand in for inode numbers. Run
 * starts the program with a preloaded recorder that writes a log, and Load parses that log into
 * TOp entries and works out, for each one, the first later flush that makes it durable. Build
 * replays a prefix of the operations into a fresh folder, keeping those that are durable by the
 * cut plus any chosen as landed, and WriteState produces each file. CheckCrashStates picks cuts
 * and landed sets, builds each state, runs the caller's check and reports the first fault with the
 * annotated operations.
 */
#include "CrashStates.h"

#include "TestSupport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vesktest {

namespace {

// Marks an operation that no later flush in the log covers.
constexpr size_t kNever = SIZE_MAX;

// "a/b/c" gives "a/b". A top-level name gives an empty string, which Build treats as the root,
// always present.
std::string ParentOf(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash);
}

// Keeps empty fields: "a\t\tb" gives "a", "", "b", and a line without a tab gives one field.
std::vector<std::string> SplitTabs(const std::string& Line) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t tab = Line.find('\t', at);
        f.push_back(Line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    return f;
}

// Four octal digits of the permission bits: 0100644 gives "0644".
std::string ModeText(unsigned Mode) {
    char s[8];
    std::snprintf(s, sizeof s, "%04o", Mode & 07777);
    return s;
}

// Unlike SyncCount, this also counts syncfs ('A') as a flush.
bool IsFlush(char Kind) {
    return Kind == 'S' || Kind == 'Y' || Kind == 'D' || Kind == 'A';
}

} // namespace

// Inode numbers are mapped to model numbers, so that the log's new inodes get numbers of their
// own. A second name for an already seen inode shares its model, and its contents are read only
// once.
TCrashRecording::TCrashRecording(const std::string& Root) {
    std::error_code ec;
    fRoot = fs::canonical(Root, ec).string();
    if (ec) throw std::runtime_error("no folder " + Root);
    struct stat st {};
    ::stat(fRoot.c_str(), &st);
    fRootIno = fNextModel++;
    fInoMap[st.st_ino] = fRootIno;
    fIsDir0[fRootIno] = true;
    for (auto it = fs::recursive_directory_iterator(fRoot);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string abs = it->path().string();
        // The path relative to the canonical root: with root /t/x, the entry /t/x/a/b becomes
        // "a/b".
        const std::string rel = abs.substr(fRoot.size() + 1);
        // lstat, so symbolic links are described and not followed.
        if (::lstat(abs.c_str(), &st) != 0) continue;
        uint64_t& model = fInoMap[st.st_ino];
        const bool fresh = model == 0;
        if (fresh) model = fNextModel++;
        fNames0[rel] = model;
        fIsDir0[model] = S_ISDIR(st.st_mode);
        fMode0[model] = st.st_mode & 07777;
        if (fresh && S_ISREG(st.st_mode)) fData0[model] = ReadFile(abs);
    }
    // mkstemp creates a unique log file that is closed at once and filled by the recorder; the
    // destructor removes it.
    char tmpl[] = "/tmp/vesk-crashlog-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("no log file");
    ::close(fd);
    fLog = tmpl;
}

TCrashRecording::~TCrashRecording() {
    ::unlink(fLog.c_str());
}

// Passes the recorder its watched root, its log path and the DropSync count through the
// environment. The program's output is kept, and the log is loaded after every run, so the
// operations always describe the latest run.
int TCrashRecording::Run(const std::vector<std::string>& Argv, int DropSync) {
    std::string asan = "ASAN_OPTIONS=";
    if (const char* a = std::getenv("ASAN_OPTIONS"); a && *a) asan += std::string(a) + ":";
    // The recorder comes before the sanitizer's runtime in the library list.
    asan += "verify_asan_link_order=0";
    std::vector<std::string> env = {"LD_PRELOAD=" VESK_CRASH_RECORDER, "VESK_CRASH_WATCH=" + fRoot,
                                    "VESK_CRASH_LOG=" + fLog, asan,
                                    "VESK_CRASH_DROP_SYNC=" + std::to_string(DropSync)};
    const RunResult r = vesktest::Run(Argv, "", env);
    fOutput = r.out + r.err;
    Load();
    return r.exitCode;
}

// Counts the per-file and folder flushes; syncfs is left out.
size_t TCrashRecording::SyncCount() const {
    return static_cast<size_t>(std::count_if(fOps.begin(), fOps.end(), [](const TOp& o) {
        return o.Kind == 'S' || o.Kind == 'Y' || o.Kind == 'D';
    }));
}

// The numbers shown are model numbers, not the program's inode numbers.
std::string TCrashRecording::Describe(size_t I) const {
    const TOp& o = fOps[I];
    const std::string file = "file " + std::to_string(o.Ino);
    switch (o.Kind) {
    case 'C':
        return "create " + o.Path + " (" + file + ")";
    case 'M':
        return "mkdir " + o.Path;
    case 'N':
        return "create unnamed " + file;
    case 'L':
        return "link " + o.Path + " to " + file;
    case 'U':
        return "remove " + o.Path;
    case 'R':
        return "rename " + o.Path + " -> " + o.Path2;
    case 'W':
        return "write " + std::to_string(o.Len) + " at " + std::to_string(o.Off) + " of " + file;
    case 'T':
        return "truncate " + file + " to " + std::to_string(o.Len);
    case 'F':
        return "fallocate " + file;
    case 'S':
        return "fsync " + file;
    case 'Y':
        return "fdatasync " + file;
    case 'P':
        return "chmod " + file + " to " + ModeText(o.Flags);
    case 'D':
        return "fsync folder " + std::to_string(o.Ino);
    case 'A':
        return "syncfs";
    default:
        return "?";
    }
}

// Each log line holds tab-separated fields whose first character is the kind; a 'W' line is
// followed directly by its Len raw data bytes. Parsing works on a copy of the snapshot's inode
// map, so every Load starts again from the constructor's state. An inode that is neither in the
// snapshot nor created earlier in the log throws.
void TCrashRecording::Load() {
    fOps.clear();
    const std::string log = ReadFile(fLog);
    std::map<uint64_t, uint64_t> inos = fInoMap;
    uint64_t next = fNextModel;
    auto model = [&](const std::string& Ino) {
        const auto it = inos.find(std::stoull(Ino));
        if (it == inos.end()) throw std::runtime_error("the log names an unknown inode " + Ino);
        return it->second;
    };
    // An inode number reused by the system after a removal gets a new model, so the old and new
    // files stay apart.
    auto fresh = [&](const std::string& Ino) { return inos[std::stoull(Ino)] = next++; };
    size_t at = 0;
    std::string line;
    try {
        while (at < log.size()) {
            const size_t nl = log.find('\n', at);
            // Every line, including the last one, must end in a newline.
            if (nl == std::string::npos) throw std::runtime_error("the log ends mid-line");
            line = log.substr(at, nl - at);
            const std::vector<std::string> f = SplitTabs(line);
            at = nl + 1;
            TOp op;
            op.Kind = f[0].empty() ? '?' : f[0][0];
            auto need = [&](size_t N) {
                if (f.size() != N) throw std::runtime_error("bad log line of kind " + f[0]);
            };
            switch (op.Kind) {
            case 'C':
                need(5);
                op.Dir = model(f[2]);
                op.Ino = fresh(f[1]);
                op.Path = f[3];
                // Permissions are logged in octal.
                op.Flags = static_cast<unsigned>(std::stoul(f[4], nullptr, 8));
                break;
            case 'M':
                need(4);
                op.Dir = model(f[2]);
                op.Ino = fresh(f[1]);
                op.Path = f[3];
                break;
            case 'N':
                need(3);
                op.Ino = fresh(f[1]);
                op.Flags = static_cast<unsigned>(std::stoul(f[2], nullptr, 8));
                break;
            case 'P':
                need(3);
                op.Ino = model(f[1]);
                op.Flags = static_cast<unsigned>(std::stoul(f[2], nullptr, 8));
                break;
            case 'L':
            case 'U':
                need(4);
                op.Ino = model(f[1]);
                op.Dir = model(f[2]);
                op.Path = f[3];
                break;
            case 'R':
                need(7);
                op.Ino = model(f[1]);
                op.Dir = model(f[2]);
                op.Dir2 = model(f[3]);
                op.Flags = static_cast<unsigned>(std::stoul(f[4]));
                op.Path = f[5];
                op.Path2 = f[6];
                break;
            case 'W':
                need(5);
                op.Ino = model(f[1]);
                op.Off = std::stoll(f[2]);
                op.Len = std::stoll(f[3]);
                // A last field of "1" marks a write that is durable as it happens: Load below sets
                // its durable index to its own.
                op.Flags = f[4] == "1";
                // The data follows the line directly and is skipped over before the next line.
                if (at + static_cast<size_t>(op.Len) > log.size())
                    throw std::runtime_error("the log ends inside a write");
                op.Data = log.substr(at, static_cast<size_t>(op.Len));
                at += static_cast<size_t>(op.Len);
                break;
            case 'T':
                need(4);
                op.Ino = model(f[1]);
                op.Len = std::stoll(f[2]);
                op.Flags = f[3] == "1";
                break;
            case 'F':
                need(5);
                op.Ino = model(f[1]);
                op.Off = std::stoll(f[2]);
                op.Len = std::stoll(f[3]);
                op.Flags = static_cast<unsigned>(std::stoul(f[4]));
                break;
            case 'S':
            case 'Y':
            case 'D':
                need(2);
                op.Ino = model(f[1]);
                break;
            case 'A':
                break;
            default:
                throw std::runtime_error("the recorder met a call it cannot model: " +
                                         (f.size() > 1 ? f[1] : f[0]));
            }
            fOps.push_back(std::move(op));
        }
    } catch (const std::exception& e) {
        // Every parse failure carries the line it happened on.
        throw std::runtime_error(std::string(e.what()) + " at \"" + line + "\"");
    }

    // When each operation became durable: the first later flush that covers it.
    fDurableAt.assign(fOps.size(), kNever);
    // Kind 'S' stands for either flush of a file's data (fsync, fdatasync),
    // 'P' for fsync alone (what makes permissions durable), 'D' for a folder.
    auto firstFlush = [&](size_t From, char Kind, uint64_t Ino) {
        // syncfs covers every kind. Otherwise the flush must name the same model: 'D' only for
        // 'D', 'P' only for 'S', and data for 'S' or 'Y'. For example, a write at 3 to model 7 and
        // a 'Y' at 5 on model 7 give 5, but a chmod there would wait for an 'S'.
        for (size_t j = From + 1; j < fOps.size(); ++j) {
            const char k = fOps[j].Kind;
            if (k == 'A') return j;
            if (fOps[j].Ino != Ino) continue;
            if (Kind == 'D' ? k == 'D' : Kind == 'P' ? k == 'S' : k == 'S' || k == 'Y') return j;
        }
        return kNever;
    };
    for (size_t i = 0; i < fOps.size(); ++i) {
        const TOp& o = fOps[i];
        switch (o.Kind) {
        case 'W':
        case 'T':
        case 'F':
            // Fallocate always waits for a flush; a write or truncate whose flag is set is durable
            // at once.
            fDurableAt[i] = (o.Kind != 'F' && o.Flags) ? i : firstFlush(i, 'S', o.Ino);
            break;
        case 'P':
            fDurableAt[i] = firstFlush(i, 'P', o.Ino);
            break;
        case 'C':
        case 'M':
        case 'L':
        case 'U':
            // A name change is durable once its parent folder is flushed.
            fDurableAt[i] = firstFlush(i, 'D', o.Dir);
            break;
        case 'R':
            // A rename needs both folders flushed: the later of the two indexes, or kNever if
            // either folder is never flushed.
            fDurableAt[i] = std::max(firstFlush(i, 'D', o.Dir), firstFlush(i, 'D', o.Dir2));
            break;
        default:
            fDurableAt[i] = i; // flushes and unnamed files change nothing on their own
        }
    }
}

// Starts from the snapshot and applies, in order, each operation before Cut that is durable by Cut
// or marked in Landed. Name operations apply only where the state allows them. The resulting tree
// is then written under Dir.
void TCrashRecording::Build(size_t Cut, const std::vector<bool>& Landed,
                            const std::string& Dir) const {
    std::map<std::string, uint64_t> names = fNames0;
    // The data changes that reached the disk, per file, in their order: the
    // files are written from them straight, so large programs cost no copy
    // in memory per state.
    std::map<uint64_t, std::vector<const TOp*>> changes;
    std::map<uint64_t, bool> isDir = fIsDir0;
    std::map<uint64_t, unsigned> mode = fMode0;
    // A new file's permissions come with it.
    for (size_t i = 0; i < Cut && i < fOps.size(); ++i)
        if (fOps[i].Kind == 'C' || fOps[i].Kind == 'N') mode[fOps[i].Ino] = fOps[i].Flags;
    auto folderThere = [&](const std::string& Path) {
        const std::string p = ParentOf(Path);
        if (p.empty()) return true;
        const auto it = names.find(p);
        return it != names.end() && isDir[it->second];
    };
    auto hasChildren = [&](const std::string& Path) {
        const auto it = names.lower_bound(Path + "/");
        return it != names.end() && it->first.compare(0, Path.size() + 1, Path + "/") == 0;
    };
    for (size_t i = 0; i < Cut && i < fOps.size(); ++i) {
        // Landed may be shorter than Cut or empty; entries it lacks count as not landed.
        if (!DurableBy(i, Cut) && !(i < Landed.size() && Landed[i])) continue;
        const TOp& o = fOps[i];
        switch (o.Kind) {
        case 'W':
        case 'T':
        case 'F':
            changes[o.Ino].push_back(&o);
            break;
        case 'P':
            mode[o.Ino] = o.Flags;
            break;
        case 'C':
        case 'M':
        case 'L':
            // A name whose parent folder has not appeared in this state is dropped, as it would be
            // on disk.
            if (!folderThere(o.Path)) break;
            names[o.Path] = o.Ino;
            if (o.Kind == 'M') isDir[o.Ino] = true;
            break;
        case 'U': {
            const auto it = names.find(o.Path);
            // The name must still point at the same file, and a folder that still has entries
            // stays (next line).
            if (it == names.end() || it->second != o.Ino) break;
            if (isDir[o.Ino] && hasChildren(o.Path)) break;
            names.erase(it);
            break;
        }
        case 'R': {
            const auto it = names.find(o.Path);
            if (it == names.end() || it->second != o.Ino || !folderThere(o.Path2)) break;
            // An exchange swaps the files behind two names that both exist.
            if (o.Flags & RENAME_EXCHANGE) {
                const auto other = names.find(o.Path2);
                if (other == names.end()) break;
                std::swap(it->second, other->second);
                break;
            }
            // A folder takes what lies under it along.
            std::vector<std::pair<std::string, uint64_t>> moved;
            const std::string prefix = o.Path + "/";
            // Renaming "a" to "b" moves "a/x" to "b/x".
            for (auto c = names.lower_bound(prefix);
                 c != names.end() && c->first.compare(0, prefix.size(), prefix) == 0;) {
                moved.emplace_back(o.Path2 + "/" + c->first.substr(prefix.size()), c->second);
                c = names.erase(c);
            }
            // A file already at the destination name is replaced.
            names.erase(o.Path);
            names[o.Path2] = o.Ino;
            for (auto& m : moved)
                names[m.first] = m.second;
            break;
        }
        default:
            break;
        }
    }
    // Only files that still have a name are written, so an unnamed file that was never linked
    // leaves nothing. A file with no known permissions gets 0644.
    for (const auto& [name, ino] : names) {
        const std::string abs = Dir + "/" + name;
        if (isDir[ino]) {
            fs::create_directories(abs);
        } else {
            fs::create_directories(fs::path(abs).parent_path());
            const auto m = mode.find(ino);
            WriteState(abs, ino, changes[ino], m != mode.end() ? m->second : 0644);
        }
    }
}

// Writes the snapshot contents first, then each change in log order, and sets the final
// permissions last. The 0600 creation mode keeps the writes from being blocked by the file's own
// permissions.
void TCrashRecording::WriteState(const std::string& Path, uint64_t Ino,
                                 const std::vector<const TOp*>& Changes, unsigned Mode) const {
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot build " + Path);
    auto put = [&](const char* Data, size_t Len, int64_t Off) {
        for (size_t at = 0; at < Len;) {
            // Loops until every byte is written, since pwrite may write fewer.
            const ssize_t n = ::pwrite(fd, Data + at, Len - at, Off + int64_t(at));
            if (n <= 0) throw std::runtime_error("cannot build " + Path);
            at += size_t(n);
        }
    };
    if (const auto it = fData0.find(Ino); it != fData0.end())
        put(it->second.data(), it->second.size(), 0);
    for (const TOp* o : Changes) {
        // The current size decides how much a fallocate zeroes and whether it grows the file.
        struct stat st {};
        ::fstat(fd, &st);
        if (o->Kind == 'W') {
            // A write past the end leaves zeros between, as the disk would.
            put(o->Data.data(), o->Data.size(), o->Off);
        } else if (o->Kind == 'T') {
            if (::ftruncate(fd, o->Len) != 0) throw std::runtime_error("cannot build " + Path);
        } else {
            const int64_t end = o->Off + o->Len;
            // Zeroing stops at the current size. With size 100, Off 80 and Len 50, bytes 80 to 99
            // become zero, and the file grows to 130 unless KEEP_SIZE is set.
            if ((o->Flags & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) && o->Off < st.st_size) {
                const std::string zeros(size_t(std::min<int64_t>(end, st.st_size) - o->Off), '\0');
                put(zeros.data(), zeros.size(), o->Off);
            }
            if (!(o->Flags & FALLOC_FL_KEEP_SIZE) && st.st_size < end && ::ftruncate(fd, end) != 0)
                throw std::runtime_error("cannot build " + Path);
        }
    }
    ::fchmod(fd, Mode);
    ::close(fd);
}

// Returns an empty string when every state passes the check, otherwise the report of the first
// failing one; States counts the states built. There are three phases: cuts with only durable or
// all written operations, single operations missing or alone before each flush, and seeded random
// states.
std::string CheckCrashStates(const TCrashRecording& Rec, const TCrashPlan& Plan,
                             const std::function<std::string(const std::string& Dir)>& Check,
                             size_t& States) {
    States = 0;
    const size_t n = Rec.OpCount();
    TempDir scratch(Plan.Scratch);
    auto one = [&](size_t Cut, const std::vector<bool>& Landed,
                   const std::string& What) -> std::string {
        // Each state gets its own numbered folder, removed once it is checked.
        const std::string dir = scratch / std::to_string(States);
        fs::create_directories(dir);
        Rec.Build(Cut, Landed, dir);
        ++States;
        std::string fault = Check(dir);
        RemoveTree(dir);
        if (fault.empty()) return {};
        std::ostringstream s;
        s << "after " << Cut << " of " << n << " operations (" << What << "): " << fault
          << "\n  the operations, * durable at the cut, + landed without being durable:";
        for (size_t i = 0; i < Cut; ++i)
            s << "\n  "
              << (Rec.DurableBy(i, Cut)            ? '*'
                  : i < Landed.size() && Landed[i] ? '+'
                                                   : ' ')
              << ' ' << i << ' ' << Rec.Describe(i);
        return s.str();
    };

    std::vector<size_t> cuts;
    // Uses every cut 0..n when they fit, otherwise MaxCuts spread evenly from 0 to n: n 100 with
    // MaxCuts 5 gives 0, 25, 50, 75, 100.
    if (n + 1 <= Plan.MaxCuts) {
        for (size_t k = 0; k <= n; ++k)
            cuts.push_back(k);
    } else {
        for (size_t s = 0; s < Plan.MaxCuts; ++s)
            cuts.push_back(s * n / (Plan.MaxCuts - 1));
    }
    // No count equals SIZE_MAX, so the first cut is always built.
    size_t lastDurable = SIZE_MAX;
    const std::vector<bool> all(n, true);
    for (const size_t k : cuts) {
        size_t durable = 0;
        for (size_t i = 0; i < k; ++i)
            durable += Rec.DurableBy(i, k);
        // The durable set only grows: the same count is the same state.
        if (durable != lastDurable) {
            if (std::string f = one(k, {}, "only what was durable"); !f.empty()) return f;
            lastDurable = durable;
        }
        // Everything landed differs from the durable state only when some operation is not yet
        // durable.
        if (durable != k)
            if (std::string f = one(k, all, "everything written landed"); !f.empty()) return f;
    }
    // Just before each flush (and at the end) the writes it would have made
    // durable are all pending: each of them missing alone, and each landed
    // alone, is where an order a flush was meant to keep shows.
    std::vector<std::pair<size_t, size_t>> singles; // cut, operation
    for (size_t k = 1; k <= n; ++k) {
        // Only cuts at a flush, and the final cut, are used.
        if (k < n && !IsFlush(Rec.Kind(k))) continue;
        for (size_t i = 0; i < k; ++i)
            if (!Rec.DurableBy(i, k) && !IsFlush(Rec.Kind(i))) singles.emplace_back(k, i);
    }
    // Thins the pairs evenly: 250 pairs with MaxSingles 100 gives step 3 and tests 84 of them.
    const size_t step = singles.size() > Plan.MaxSingles ? singles.size() / Plan.MaxSingles + 1 : 1;
    for (size_t s = 0; s < singles.size(); s += step) {
        const auto [k, i] = singles[s];
        std::vector<bool> set(k, true);
        set[i] = false;
        if (std::string f = one(k, set, "all but operation " + std::to_string(i) + " landed");
            !f.empty())
            return f;
        std::vector<bool> only(k, false);
        only[i] = true;
        if (std::string f = one(k, only, "only operation " + std::to_string(i) + " landed");
            !f.empty())
            return f;
    }
    // Seeded, so the same plan builds the same states. Each random state picks a cut from 1 to n
    // and a landing chance between 0.1 and 0.9.
    std::mt19937 rng(Plan.Seed);
    for (size_t r = 0; r < Plan.RandomStates && n > 0; ++r) {
        const size_t k = 1 + rng() % n;
        std::uniform_real_distribution<double> pick(0.1, 0.9);
        std::bernoulli_distribution landed(pick(rng));
        std::vector<bool> set(k);
        for (size_t i = 0; i < k; ++i)
            set[i] = landed(rng);
        if (std::string f = one(k, set, "random state " + std::to_string(r)); !f.empty()) return f;
    }
    return {};
}

} // namespace vesktest
