// GRF archive commands (info, ls, extract, add, rm, mv, repack) and crc32. Names on
// the command line are UTF-8 and are converted to the archive's code page;
// names printed are converted back.
#include "Command.h"

#include "platform/AheadQueue.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/Crc32.h"
#include "storage/SafePath.h"
#include "storage/StorageFile.h"
#include "storage/StorageGRF.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <zlib.h>

using vesktool::Args;

namespace {

// Out of room for this user; Windows has no error number of its own for it.
bool IsQuotaError(int Err) {
#ifdef EDQUOT
    // Only where the platform defines EDQUOT; otherwise no code counts as a quota error.
    return Err == EDQUOT;
#else
    (void)Err;
    return false;
#endif
}

// Turns an archive error into the words printed after "cannot ...:"; a value outside the switch
// gives "unknown error".
const char* ErrorText(vesk::TStorageError e) {
    switch (e) {
    case vesk::seSuccess:
        return "no error";
    case vesk::seFileNotFound:
        return "not found";
    case vesk::seFileInUse:
        return "file in use";
    case vesk::seInvalidFile:
        return "not a GRF archive";
    case vesk::seInvalidWatermark:
        return "invalid key area";
    case vesk::seInvalidVersion:
        return "unsupported version";
    case vesk::seDataCorrupt:
        return "data corrupt";
    case vesk::seFileChanged:
        return "archive has unsaved changes";
    case vesk::seInvalidOperation:
        return "operation not possible on this archive or entry";
    case vesk::seInternalError:
        return "internal error";
    case vesk::seOpenFailed:
        return "open failed";
    case vesk::seWriteFailed:
        return "write failed";
    case vesk::seCancelled:
        return "cancelled";
    }
    return "unknown error";
}

// Names typed with "/" are stored with "\", the separator inside archives.
std::string StoredName(const std::string& Typed) {
    // Converted to the archive's code page first, so the replacement works on the converted bytes.
    std::string n = vesk::Utf8ToAnsi(Typed);
    std::replace(n.begin(), n.end(), '/', '\\');
    return n;
}

// The entry a typed name means: the name as typed when the archive holds it,
// otherwise the name with "/" read as "\".
std::string LookupName(const vesk::TStorageGRF& Grf, const std::string& Typed) {
    // Typing "data/a.txt" picks an entry stored under exactly that name if there is one, else
    // "data\a.txt"; if neither exists the name as typed is returned and the following call reports
    // the failure.
    const std::string asTyped = vesk::Utf8ToAnsi(Typed);
    if (Grf.Find(asTyped.c_str())) return asTyped;
    const std::string stored = StoredName(Typed);
    return Grf.Find(stored.c_str()) ? stored : asTyped;
}

// "cannot open 'FILE': REASON", with the archive's own words where it has them.
int FailOpen(const vesk::TStorageGRF& Grf, const std::string& File) {
    // Uses the archive's last error and appends its detail text when there is one.
    std::string why = ErrorText(Grf.LastError());
    if (!Grf.ErrorDetail().empty()) why += " (" + Grf.ErrorDetail() + ")";
    return vesktool::Fail("cannot open '" + File + "': " + why);
}

// Opens an existing archive; commands other than add never create one.
int OpenExisting(vesk::TStorageGRF& Grf, const std::string& File) {
    // Checked here because Open on a missing file is what lets add create an archive; the other
    // commands must not.
    if (!vesk::FileExists(File)) return vesktool::Fail("cannot open '" + File + "': no such file");
    if (!Grf.Open(File)) return FailOpen(Grf, File);
    return 0;
}

// Returns 0 after a good save, or the value of Fail with the archive's error words.
int SaveOrFail(vesk::TStorageGRF& Grf, const std::string& File) {
    if (!Grf.Save())
        return vesktool::Fail("cannot save '" + File + "': " + ErrorText(Grf.LastError()));
    return 0;
}

// Each usage text is both the help registered below and what UsageError shows for that command.
const char* kInfoUsage = "usage: vesk-tool grf info FILE\n"
                         "Prints the header of a GRF archive, one \"key: value\" line each:\n"
                         "version (hexadecimal), key area (zero or ascending), entries,\n"
                         "table offset and file size (bytes); then live bytes (the header, the\n"
                         "table and the entries it references) and dead bytes (the rest of the\n"
                         "file: space that later patches reuse and that grf repack removes).";

const char* kLsUsage = "usage: vesk-tool grf ls FILE\n"
                       "Lists the entries in table order, one line each:\n"
                       "NAME<TAB>REAL SIZE<TAB>COMPRESSED SIZE<TAB>FLAGS (0x.. hexadecimal).";

const char* kExtractUsage =
    "usage: vesk-tool grf extract FILE [NAME...] -C DIR\n"
    "Writes the named entries (all entries when no name is given; \"/\" or \"\\\"\n"
    "between folders) under DIR;\n"
    "backslashes in entry names become folders. Names that would lead out of\n"
    "DIR are refused.";

const char* kAddUsage = "usage: vesk-tool grf add FILE NAME SOURCE\n"
                        "       vesk-tool grf add FILE DIR\n"
                        "Stores the file SOURCE as entry NAME (replacing an entry of that name)\n"
                        "and saves the archive, which is created when missing. A \"/\" in NAME\n"
                        "is stored as \"\\\", the separator inside archives.\n"
                        "With DIR, stores every file under DIR (entry names relative to DIR, with\n"
                        "\"\\\" between folders), replacing entries of those names, and saves the\n"
                        "archive once. Prints one line: \"added N files to FILE\".";

const char* kRmUsage = "usage: vesk-tool grf rm FILE NAME\n"
                       "Deletes entry NAME (\"/\" or \"\\\" between folders) and saves the "
                       "archive.";

const char* kMvUsage = "usage: vesk-tool grf mv FILE OLD NEW\n"
                       "Renames entry OLD to NEW (replacing an entry named NEW) and saves the\n"
                       "archive. A \"/\" in NEW is stored as \"\\\".";

const char* kRepackUsage =
    "usage: vesk-tool grf repack FILE [-o OUT] [--version 0x200|0x300]\n"
    "Rewrites the archive without dead space: every entry the table references,\n"
    "with its name, flags and stored bytes, the table in the same order. The new\n"
    "file is written beside the target, made durable and then renamed over it, so\n"
    "an interruption leaves the old archive whole. Without -o the archive itself\n"
    "is replaced. --version converts to that layout: 0x300 has 64-bit offsets and\n"
    "is needed past 4 GiB. Prints the file size before and after.";

const char* kCrcUsage = "usage: vesk-tool crc32 FILE\n"
                        "Prints the CRC-32 of FILE as eight lower-case hexadecimal digits.";

int RunInfo(const Args& args) {
    static const vesktool::Command self{"grf info", "", kInfoUsage, nullptr};
    if (args.size() != 1) return vesktool::UsageError(self, "expected FILE");
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, args[0])) return rc;
    char version[16];
    // Version in upper-case hexadecimal, such as "0x200".
    std::snprintf(version, sizeof version, "0x%X", grf.Version());
    std::cout << "version: " << version << "\n"
              << "key area: " << (grf.KeyAreaAscending() ? "ascending" : "zero") << "\n"
              << "entries: " << grf.FileCount() << "\n"
              << "table offset: " << grf.TableOffset() << "\n"
              << "file size: " << grf.ArchiveSize() << "\n";
    const uint64_t live = grf.LiveBytes();
    std::cout << "live bytes: " << live << "\n"
              << "dead bytes: " << static_cast<uint64_t>(grf.ArchiveSize()) - live << "\n";
    return 0;
}

int RunLs(const Args& args) {
    static const vesktool::Command self{"grf ls", "", kLsUsage, nullptr};
    if (args.size() != 1) return vesktool::UsageError(self, "expected FILE");
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, args[0])) return rc;
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
        const vesk::TGRFEntry& e = *vesk::TStorageGRF::Entry(en.Current());
        // Deleted entries are still in the table; they are skipped so only live ones are listed.
        if (e.Deleted) continue;
        char flags[8];
        // Flags print as two hexadecimal digits, such as "0x01".
        std::snprintf(flags, sizeof flags, "0x%02X", e.Flags);
        std::cout << vesk::AnsiToUtf8(en.Current()->Name) << '\t' << e.RealSize << '\t'
                  << e.CompressedSize << '\t' << flags << '\n';
    }
    return 0;
}

// -C may appear anywhere and the last one wins; the first other argument is the archive, all later
// ones are entry names.
int RunExtract(const Args& args) {
    static const vesktool::Command self{"grf extract", "", kExtractUsage, nullptr};
    std::string file, dir;
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-C") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "-C needs a folder");
            dir = args[++i];
        } else if (file.empty()) {
            file = args[i];
        } else {
            names.push_back(args[i]);
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "missing FILE");
    if (dir.empty()) return vesktool::UsageError(self, "missing -C DIR");
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, file)) return rc;
    for (auto& n : names)
        n = LookupName(grf, n);
    // With no names, every live entry whose flags have bit 0x01 set is extracted; entries without
    // that bit are left out.
    if (names.empty())
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();)
            if (!vesk::TStorageGRF::Entry(en.Current())->Deleted &&
                (vesk::TStorageGRF::Entry(en.Current())->Flags & 0x01))
                names.push_back(en.Current()->Name);
    // DIR is created before it is opened as the target of the writes.
    if (!vesk::ForceDirectories(dir)) return vesktool::Fail("cannot create folder '" + dir + "'");
    // Files are made relative to one handle of DIR, each written whole under
    // a temporary name and renamed into place, as the patcher writes them.
    vesk::TStorageFile out;
    if (!out.Open(dir)) return vesktool::Fail("cannot open folder '" + dir + "'");
    // Entries are read and inflated on a second thread while this one
    // writes the files, in batches: many small entries keep both processors
    // busy. The archive is used only by the reading thread.
    struct TEntry {
        // An entry carries either its inflated content or the error text that replaced it.
        std::string Name, Content, Error;
    };
    using TBatch = std::vector<TEntry>;
    // The queue's budget is 16u << 20, that is 16 MiB of batch cost.
    vesk::TAheadQueue<TBatch> ahead(16u << 20);
    ahead.Start([&](vesk::TAheadQueue<TBatch>& Q) {
        TBatch batch;
        size_t cost = 0;
        for (const auto& name : names) {
            TEntry e{name, {}, {}};
            try {
                // A failed entry is recorded and passed on, so one bad entry does not stop the
                // others.
                if (!grf.ExtractToString(name, e.Content)) e.Error = ErrorText(grf.LastError());
            } catch (const std::exception& x) {
                e.Error = x.what();
            }
            // The struct size and name are counted too, so many empty entries still add cost.
            cost += e.Content.size() + e.Name.size() + sizeof e;
            batch.push_back(std::move(e));
            // A batch goes out at 64 entries or 1 MiB; 300 entries of 2 KiB each reach 64 first,
            // giving four batches of 64 and a last one of 44.
            if (batch.size() >= 64 || cost >= (1u << 20)) {
                // A refused push ends the reader without reading the remaining names.
                if (!Q.Push(std::move(batch), cost)) return;
                batch.clear();
                cost = 0;
            }
        }
        if (!batch.empty()) Q.Push(std::move(batch), cost);
    });
    int failures = 0;
    TBatch batch;
    // Pop hands over one batch at a time and returns false once nothing more will come.
    while (ahead.Pop(batch)) {
        for (const TEntry& e : batch) {
            const std::string shown = vesk::AnsiToUtf8(e.Name);
            if (!e.Error.empty()) {
                std::cerr << "vesk-tool: '" << shown << "': " << e.Error << "\n";
                ++failures;
                continue;
            }
            try {
                vesk::TReadOnlyMemStream data(e.Content.data(), e.Content.size());
                // Cleared before each add so that Refused().back() can only describe this entry.
                out.ClearRefused();
                if (out.Add(e.Name.c_str(), data)) continue;
                ++failures;
                if (!out.Refused().empty())
                    std::cerr << "vesk-tool: refused '" << shown
                              << "': " << vesk::GamePathRefusalText(out.Refused().back().Reason)
                              << "\n";
                else if (out.WriteFailed())
                    std::cerr << "vesk-tool: cannot write '" << out.WriteFailure().Name
                              << "': " << std::strerror(out.WriteFailure().Code) << "\n";
                else
                    std::cerr << "vesk-tool: '" << shown << "': file in use\n";
                // A full disk or a folder that cannot be written fails every
                // file after it alike: one message is enough.
                if (out.WriteFailed() &&
                    (out.WriteFailure().Code == ENOSPC || out.WriteFailure().Code == EROFS ||
                     IsQuotaError(out.WriteFailure().Code)))
                    return 1;
            } catch (const std::exception& x) {
                std::cerr << "vesk-tool: '" << shown << "': " << x.what() << "\n";
                ++failures;
            }
        }
    }
    // Exit code 1 when any entry failed, even though the others were written.
    return failures ? 1 : 0;
}

// grf add FILE DIR: the files are read and compressed on a second thread
// while this one adds them, and the table is written once at the end.
int AddFolder(const std::string& File, const std::string& Dir) {
    std::vector<vesk::TTreeFile> list;
    try {
        // An unreadable folder is reported with the listing's own message.
        list = vesk::CollectTreeFiles(Dir);
    } catch (const std::exception& e) {
        return vesktool::Fail(e.what());
    }
    // The archive itself may lie in the folder: it is not added to itself.
    std::error_code ec;
    const bool existed = vesk::FileExists(File);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const vesk::TTreeFile& f) {
                                  // Only compared when the archive already exists; the error_code
                                  // form keeps equivalent from throwing.
                                  return existed && std::filesystem::equivalent(f.Path, File, ec);
                              }),
               list.end());
    vesk::TStorageGRF grf;
    // Opened directly rather than through OpenExisting, so a missing archive is allowed here.
    if (!grf.Open(File)) return FailOpen(grf, File);
    struct TPacked {
        std::string Name, Path, Stored, Error;
        // The uncompressed size, given to AddRaw next to the compressed bytes.
        uint32_t Size = 0;
    };
    using TBatch = std::vector<TPacked>;
    vesk::TAheadQueue<TBatch> ahead(32u << 20);
    ahead.Start([&](vesk::TAheadQueue<TBatch>& Q) {
        TBatch batch;
        size_t cost = 0;
        for (const auto& f : list) {
            TPacked p{f.Name, f.Path, {}, {}, 0};
            try {
                vesk::TFileStream in(f.Path, vesk::fmOpenRead);
                const int64_t size = in.Size();
                // Sizes are held in 32 bits, so a file over 0xFFFFFFFF bytes is refused as an
                // error for that file.
                if (size > int64_t{0xFFFFFFFF}) throw vesk::EVeskError("larger than 4 GiB");
                std::string content(static_cast<size_t>(size), '\0');
                if (size) in.ReadBuffer(content.data(), content.size());
                p.Size = static_cast<uint32_t>(size);
                // Compressed here, on the reading thread; the adding thread stores these bytes
                // with AddRaw as they are.
                p.Stored = vesk::DeflateBuffer(content, Z_DEFAULT_COMPRESSION);
            } catch (const std::exception& e) {
                p.Error = e.what();
            }
            cost += p.Stored.size() + p.Name.size() + sizeof p;
            batch.push_back(std::move(p));
            // Batches go out at 64 files or 4 MiB, against a 32 MiB queue budget.
            if (batch.size() >= 64 || cost >= (4u << 20)) {
                if (!Q.Push(std::move(batch), cost)) return;
                batch.clear();
                cost = 0;
            }
        }
        if (!batch.empty()) Q.Push(std::move(batch), cost);
    });
    TBatch batch;
    size_t added = 0;
    while (ahead.Pop(batch)) {
        for (const TPacked& p : batch) {
            // The first unreadable file ends the command before SaveOrFail, so this command never
            // saves the archive.
            if (!p.Error.empty())
                return vesktool::Fail("cannot read '" + p.Path + "': " + p.Error +
                                      "; the archive is left as it was");
            vesk::TReadOnlyMemStream data(p.Stored.data(), p.Stored.size());
            if (!grf.AddRaw(p.Name.c_str(), data, p.Size))
                return vesktool::Fail("cannot add '" + p.Path + "': " + ErrorText(grf.LastError()) +
                                      "; the archive is left as it was");
            ++added;
        }
    }
    // The archive is saved once, after every file has been added.
    if (int rc = SaveOrFail(grf, File)) return rc;
    std::cout << "added " << added << " files to " << File << "\n";
    return 0;
}

int RunAdd(const Args& args) {
    static const vesktool::Command self{"grf add", "", kAddUsage, nullptr};
    // Two arguments mean folder mode, and the second must be a folder; three mean one file under
    // one name.
    if (args.size() == 2) {
        if (!vesk::DirectoryExists(args[1]))
            return vesktool::UsageError(self, "'" + args[1] + "' is no folder (expected FILE DIR)");
        return AddFolder(args[0], args[1]);
    }
    if (args.size() != 3)
        return vesktool::UsageError(self, "expected FILE NAME SOURCE or FILE DIR");
    // The source is checked before the archive is opened, so a missing source never reaches Open.
    if (!vesk::FileExists(args[2])) return vesktool::Fail("cannot open '" + args[2] + "'");
    vesk::TStorageGRF grf;
    if (!grf.Open(args[0])) return FailOpen(grf, args[0]);
    // A new name goes through StoredName, not LookupName, so it is always stored with "\" between
    // folders.
    if (!grf.Add(StoredName(args[1]), args[2]))
        return vesktool::Fail("cannot add '" + args[1] + "': " + ErrorText(grf.LastError()));
    return SaveOrFail(grf, args[0]);
}

int RunRm(const Args& args) {
    static const vesktool::Command self{"grf rm", "", kRmUsage, nullptr};
    if (args.size() != 2) return vesktool::UsageError(self, "expected FILE NAME");
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, args[0])) return rc;
    // The name is resolved against the archive first, so either separator finds the entry.
    if (!grf.Delete(LookupName(grf, args[1])))
        return vesktool::Fail("cannot delete '" + args[1] + "': " + ErrorText(grf.LastError()));
    return SaveOrFail(grf, args[0]);
}

int RunMv(const Args& args) {
    static const vesktool::Command self{"grf mv", "", kMvUsage, nullptr};
    if (args.size() != 3) return vesktool::UsageError(self, "expected FILE OLD NEW");
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, args[0])) return rc;
    // OLD is looked up as it exists; NEW is converted to the stored form with "\".
    if (!grf.Rename(LookupName(grf, args[1]), StoredName(args[2])))
        return vesktool::Fail("cannot rename '" + args[1] + "': " + ErrorText(grf.LastError()));
    return SaveOrFail(grf, args[0]);
}

int RunRepack(const Args& args) {
    static const vesktool::Command self{"grf repack", "", kRepackUsage, nullptr};
    std::string file, out;
    // 0 when --version is not given, and passed to Repack as it is.
    uint32_t version = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "-o needs a file");
            out = args[++i];
        } else if (args[i] == "--version") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "--version needs a value");
            const std::string v = args[++i];
            if (v == "0x200" || v == "0x300")
                version = v == "0x200" ? 0x200 : 0x300;
            else
                return vesktool::UsageError(self, "--version is 0x200 or 0x300");
        } else if (file.empty()) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "unexpected '" + args[i] + "'");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "missing FILE");
    // Without -o the archive is repacked over itself.
    if (out.empty()) out = file;
    vesk::TStorageGRF grf;
    if (int rc = OpenExisting(grf, file)) return rc;
    // Only a separate output is checked; an output in use is refused before any work.
    if (out != file && vesk::FileExists(out) && vesk::IsFileInUse(out))
        return vesktool::Fail("cannot write '" + out + "': file in use");
    // Taken before the repack because the size printed afterwards is read from the output file.
    const int64_t before = grf.ArchiveSize();
    try {
        if (!grf.Repack(out, version))
            return vesktool::Fail("cannot repack '" + file + "': " + ErrorText(grf.LastError()));
    } catch (const std::exception& e) {
        // Exceptions from the repack get the same message form as a reported failure.
        return vesktool::Fail("cannot repack '" + file + "': " + e.what());
    }
    std::cout << out << ": " << before << " -> " << vesk::FileSizeOf(out) << " bytes\n";
    return 0;
}

int RunCrc(const Args& args) {
    static const vesktool::Command self{"crc32", "", kCrcUsage, nullptr};
    if (args.size() != 1) return vesktool::UsageError(self, "expected FILE");
    // The checksum of an unreadable file is 0; the tool says so instead.
    if (!vesk::FileExists(args[0])) return vesktool::Fail("cannot open '" + args[0] + "'");
    try {
        // Opened only to get a real error message: the checksum of an unreadable file would print
        // as 0.
        vesk::TFileStream probe(args[0], vesk::fmOpenRead);
    } catch (const std::exception& e) {
        return vesktool::Fail("cannot open '" + args[0] + "': " + e.what());
    }
    std::cout << vesk::CRC32ToText(vesk::FileCRC32(args[0])) << "\n";
    return 0;
}

} // namespace

// Each command is registered under its name with its summary, usage text and handler.
VESK_COMMAND("grf info", "print the header of a GRF archive", kInfoUsage, RunInfo);
VESK_COMMAND("grf ls", "list the entries of a GRF archive", kLsUsage, RunLs);
VESK_COMMAND("grf extract", "extract entries of a GRF archive", kExtractUsage, RunExtract);
VESK_COMMAND("grf add", "add a file or a folder to a GRF archive", kAddUsage, RunAdd);
VESK_COMMAND("grf rm", "delete an entry of a GRF archive", kRmUsage, RunRm);
VESK_COMMAND("grf mv", "rename an entry of a GRF archive", kMvUsage, RunMv);
VESK_COMMAND("grf repack", "rewrite a GRF archive without dead space", kRepackUsage, RunRepack);
VESK_COMMAND("crc32", "print the CRC-32 of a file", kCrcUsage, RunCrc);
