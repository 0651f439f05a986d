// The operator tool's GRF and checksum commands, run as a real process.
#include "TestSupport.h"
#include "platform/CodePage.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageGRF.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using vesktest::RunTool;

// Runs each grf subcommand in turn on one archive, so each step sees the archive the previous one
// left: two adds, ls and info on two entries, a rename, a full extract, a removal and a
// single-entry extract.
TEST(GrfTool, AddListMoveRemoveExtract) {
    vesktest::TempDir dir;
    const std::string grf = dir / "t.grf";
    vesktest::WriteFile(dir / "a.txt", "alpha");
    vesktest::WriteFile(dir / "b.bin", std::string(5000, 'b'));

    // UTF-8 on the command line, the archive's code page inside it.
    const std::string utf8Name = "data\\caf\xC3\xA9.txt";
    // The tool takes the entry name as UTF-8 and stores it in the archive's code page; the block
    // below checks that the sequence \xC3\xA9 is filed as the single byte \xE9.
    ASSERT_EQ(RunTool({"grf", "add", grf, utf8Name, dir / "a.txt"}).exitCode, 0);
    ASSERT_EQ(RunTool({"grf", "add", grf, "data\\sub\\b.bin", dir / "b.bin"}).exitCode, 0);
    {
        // Kept in its own scope so the object is gone before the next tool run touches the
        // archive.
        TStorageGRF g;
        ASSERT_TRUE(g.Open(grf));
        EXPECT_NE(g.Find("data\\caf\xE9.txt"), nullptr);
    }

    // ls prints one tab-separated line per entry, starting with the name converted back to UTF-8
    // and the unpacked size, so the 5-byte a.txt shows as its name then \t5\t; some line must end
    // in the field 0x01.
    auto ls = RunTool({"grf", "ls", grf});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_NE(ls.out.find(utf8Name + "\t5\t"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("data\\sub\\b.bin\t5000\t"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("\t0x01\n"), std::string::npos);

    // info prints key: value lines; an archive made by add has version 0x200 and a zero key area,
    // and its file size line must equal the bytes actually on disk.
    auto info = RunTool({"grf", "info", grf});
    ASSERT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("version: 0x200\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("key area: zero\n"), std::string::npos);
    EXPECT_NE(info.out.find("entries: 2\n"), std::string::npos);
    EXPECT_NE(info.out.find("file size: " + std::to_string(vesktest::ReadFile(grf).size()) + "\n"),
              std::string::npos);

    // mv renames in place; the extract that follows turns each backslash in an entry name into a
    // directory under -C, so data\renamed.txt lands in out/data/renamed.txt.
    ASSERT_EQ(RunTool({"grf", "mv", grf, utf8Name, "data\\renamed.txt"}).exitCode, 0);
    auto ex = RunTool({"grf", "extract", grf, "-C", dir / "out"});
    ASSERT_EQ(ex.exitCode, 0) << ex.err;
    EXPECT_EQ(vesktest::ReadFile(dir / "out/data/renamed.txt"), "alpha");
    EXPECT_EQ(vesktest::ReadFile(dir / "out/data/sub/b.bin"), std::string(5000, 'b'));

    ASSERT_EQ(RunTool({"grf", "rm", grf, "data\\renamed.txt"}).exitCode, 0);
    // Given entry names, extract writes only those; the removed entry must not appear, and info
    // then counts one entry.
    ex = RunTool({"grf", "extract", grf, "data\\sub\\b.bin", "-C", dir / "one"});
    ASSERT_EQ(ex.exitCode, 0);
    EXPECT_TRUE(vesktest::Exists(dir / "one/data/sub/b.bin"));
    EXPECT_FALSE(vesktest::Exists(dir / "one/data/renamed.txt"));
    info = RunTool({"grf", "info", grf});
    EXPECT_NE(info.out.find("entries: 1\n"), std::string::npos);
}

// Each row is a command that must exit non-zero with the given text on standard error; the row's
// subcommand is printed when a check fails.
TEST(GrfTool, Failures) {
    vesktest::TempDir dir;
    const std::string grf = dir / "t.grf";
    vesktest::WriteFile(dir / "a.txt", "alpha");
    // An entry whose name climbs out of the target directory is accepted when added; it is the
    // extract row expecting refused that must reject it.
    ASSERT_EQ(RunTool({"grf", "add", grf, "..\\..\\evil.txt", dir / "a.txt"}).exitCode, 0);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"grf", "info", dir / "missing.grf"}, "no such file"},
        {{"grf", "ls", dir / "a.txt"}, "not a GRF archive"},
        {{"grf", "rm", grf, "nothing"}, "not found"},
        {{"grf", "mv", grf, "nothing", "x"}, "not found"},
        {{"grf", "add", grf, "x", dir / "missing.txt"}, "cannot open"},
        {{"grf", "extract", grf, "-C", dir / "out"}, "refused"},
        {{"grf", "extract", grf}, "missing -C DIR"},
        {{"crc32", dir / "missing.txt"}, "cannot open"},
    };
    for (const auto& c : cases) {
        auto r = RunTool(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
    }
    // Neither one nor two levels above the output directory may hold the file, so the refusal
    // comes before any write.
    EXPECT_FALSE(vesktest::Exists(dir / "evil.txt"));
    EXPECT_FALSE(vesktest::Exists(dir.path() + "/../evil.txt"));
}

// crc32 prints the standard CRC-32 of a file as eight lowercase hex digits; 352441c2 is the
// well-known value for abc, and an empty file gives all zeros.
TEST(GrfTool, Crc32) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "abc", "abc");
    vesktest::WriteFile(dir / "empty", "");
    auto r = RunTool({"crc32", dir / "abc"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "352441c2\n");
    EXPECT_EQ(RunTool({"crc32", dir / "empty"}).out, "00000000\n");
}

// A command group asked for help lists its subcommands (it used to answer
// "unknown command"); without a subcommand, or with an unknown one, it does
// the same on standard error and fails.
TEST(GrfTool, GroupHelpListsTheSubcommands) {
    // Help for the group goes to standard output with exit 0 and names every grf subcommand but
    // not the top-level crc32.
    auto r = RunTool({"grf", "--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* sub : {"grf add", "grf extract", "grf info", "grf ls", "grf mv", "grf rm"})
        EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
    EXPECT_EQ(r.out.find("crc32"), std::string::npos);
    // No subcommand, or an unknown one, exits with 2 and prints the subcommand list on standard
    // error, for the status group as well as grf.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"grf"}, {"grf", "bogus"}, {"status", "bogus"}}) {
        r = RunTool(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("subcommands:"), std::string::npos) << r.err;
    }
}

namespace {
// Parses the decimal number after the first Key: in Out, e.g. 1234 from file size: 1234; a missing
// key gives the all-ones value so equality checks fail instead of matching zero, and stoull throws
// if no digits follow.
uint64_t InfoValue(const std::string& Out, const std::string& Key) {
    const size_t at = Out.find(Key + ": ");
    if (at == std::string::npos) return ~uint64_t{0};
    return std::stoull(Out.substr(at + Key.size() + 2));
}
} // namespace

// Dead space shows in grf info and goes with grf repack, which changes
// nothing else that ls and extract show.
TEST(GrfTool, InfoShowsDeadSpaceThatRepackRemoves) {
    vesktest::TempDir dir;
    const std::string grf = dir / "t.grf";
    // Six files of numbers up to three digits each, 4000 per file; k * (i + 3) % 977 makes each
    // file's content differ.
    for (int i = 0; i < 6; ++i) {
        std::string content;
        for (int k = 0; k < 4000; ++k)
            content += std::to_string(k * (i + 3) % 977);
        vesktest::WriteFile(dir / ("f" + std::to_string(i)), content);
        ASSERT_EQ(RunTool({"grf", "add", grf, "data\\f" + std::to_string(i),
                           dir / ("f" + std::to_string(i))})
                      .exitCode,
                  0);
    }
    // Adding over data\f1 and removing data\f2 both leave bytes in the file that no entry uses,
    // which info must report as dead.
    ASSERT_EQ(RunTool({"grf", "add", grf, "data\\f1", dir / "f5"}).exitCode, 0);
    ASSERT_EQ(RunTool({"grf", "rm", grf, "data\\f2"}).exitCode, 0);
    auto info = RunTool({"grf", "info", grf});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const uint64_t size = vesktest::ReadFile(grf).size();
    EXPECT_EQ(InfoValue(info.out, "file size"), size);
    // Live and dead bytes must add up to the whole file.
    EXPECT_EQ(InfoValue(info.out, "live bytes") + InfoValue(info.out, "dead bytes"), size);
    EXPECT_GT(InfoValue(info.out, "dead bytes"), 0u) << info.out;
    // Saved to show that repack changes neither names nor sizes in the listing.
    const auto lsBefore = RunTool({"grf", "ls", grf}).out;

    // repack reports FILE: old -> new bytes; afterwards dead bytes are zero and the file is
    // smaller, while extraction still gives f1 the content of f5 and no f2.
    auto r = RunTool({"grf", "repack", grf});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, grf + ": " + std::to_string(size) + " -> " +
                         std::to_string(vesktest::ReadFile(grf).size()) + " bytes\n");
    info = RunTool({"grf", "info", grf});
    EXPECT_EQ(InfoValue(info.out, "dead bytes"), 0u) << info.out;
    EXPECT_LT(InfoValue(info.out, "file size"), size);
    EXPECT_EQ(RunTool({"grf", "ls", grf}).out, lsBefore);
    ASSERT_EQ(RunTool({"grf", "extract", grf, "-C", dir / "out"}).exitCode, 0);
    EXPECT_EQ(vesktest::ReadFile(dir / "out/data/f1"), vesktest::ReadFile(dir / "f5"));
    EXPECT_FALSE(vesktest::Exists(dir / "out/data/f2"));

    // Into another file, in the layout with 64-bit offsets.
    r = RunTool({"grf", "repack", grf, "-o", dir / "wide.grf", "--version", "0x300"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(RunTool({"grf", "info", dir / "wide.grf"}).out.find("version: 0x300\n"),
              std::string::npos);
    EXPECT_EQ(RunTool({"grf", "ls", dir / "wide.grf"}).out, lsBefore);

    // Usage mistakes exit 2 and problems with the file exit 1, as the rows show; --help on the
    // subcommand exits 0.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* message;
    } failures[] = {
        {{"grf", "repack", dir / "missing.grf"}, 1, "no such file"},
        {{"grf", "repack", grf, "--version", "0x103"}, 2, "0x200 or 0x300"},
        {{"grf", "repack", grf, "-o"}, 2, "-o needs a file"},
        {{"grf", "repack"}, 2, "missing FILE"},
        {{"grf", "repack", dir / "f0"}, 1, "not a GRF archive"},
    };
    for (const auto& f : failures) {
        auto res = RunTool(f.args);
        EXPECT_EQ(res.exitCode, f.code) << f.args.back();
        EXPECT_NE(res.err.find(f.message), std::string::npos) << res.err;
    }
    EXPECT_EQ(RunTool({"grf", "repack", "--help"}).exitCode, 0);
}

namespace {
// The peak memory (KiB) of one run of the tool, its output discarded.
long ToolPeakKiB(const std::vector<std::string>& Args) {
    const std::string tool = vesktest::ToolPath();
    // The argument vector is built before fork, so the child only calls open, dup2, execv and
    // _exit; exit 127 marks a failed exec.
    std::vector<char*> av{const_cast<char*>(tool.c_str())};
    for (const auto& a : Args)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    // wait4 returns the child's resource use, and ru_maxrss is its peak resident size, which Linux
    // reports in KiB; a fork or wait failure gives -1, which the caller's base > 0 check catches.
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return -1;
    return use.ru_maxrss;
}

// Appends V little-endian, low byte first: 0x200 becomes 00 02 00 00.
void Put32(std::string& S, uint32_t V) {
    for (int i = 0; i < 4; ++i)
        S.push_back(static_cast<char>(V >> (8 * i)));
}

// A version 0x200 archive whose table is Entries copies of one entry: a
// table of many megabytes that compresses to a few kilobytes.
std::string RepeatedTableArchive(uint32_t Entries) {
    // Each entry is a, its NUL and 17 zero bytes, 19 bytes in all, so 4000000 copies make the
    // 76000000-byte table the error message quotes.
    std::string entry("a\0", 2);
    entry.append(17, '\0');
    std::string table;
    table.reserve(entry.size() * Entries);
    for (uint32_t i = 0; i < Entries; ++i)
        table += entry;
    // The repeated table deflates to a small fraction; the header records the packed and unpacked
    // lengths, and the packed table follows the header directly.
    const std::string packed = DeflateBuffer(table);
    std::string grf("Master of Magic", 15);
    grf.append(15, '\0');
    Put32(grf, 0);           // table offset
    Put32(grf, 0);           // seeds
    Put32(grf, Entries + 7); // count field
    Put32(grf, 0x200);
    Put32(grf, uint32_t(packed.size()));
    Put32(grf, uint32_t(table.size()));
    return grf + packed;
}
} // namespace

// A table that claims millions of entries in a file of some kilobytes used
// to take memory for all of them (2 GB for a 0.9 MB file) before finding out.
// What the table may claim is bounded by the bytes that hold it; the tool
// says why it refuses the archive.
TEST(GrfTool, ATableClaimingMoreThanItsFileHoldsIsRefusedCheaply) {
    vesktest::TempDir dir;
    const std::string hostile = dir / "hostile.grf";
    // Under 200 KiB on disk yet claiming a 76 MB table: the tool must refuse it without allocating
    // for every claimed entry.
    vesktest::WriteFile(hostile, RepeatedTableArchive(4000000));
    ASSERT_LT(vesktest::ReadFile(hostile).size(), 200u * 1024);
    const std::string fine = dir / "fine.grf";
    vesktest::WriteFile(dir / "a.txt", "alpha");
    // A one-entry archive gives the baseline peak memory for the same command.
    ASSERT_EQ(RunTool({"grf", "add", fine, "data\\a.txt", dir / "a.txt"}).exitCode, 0);

    for (const char* cmd : {"info", "ls"}) {
        SCOPED_TRACE(cmd);
        auto r = RunTool({"grf", cmd, hostile});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        // The message names the claimed count and unpacked size, and nothing goes to standard
        // output.
        EXPECT_NE(r.err.find("cannot open '" + hostile +
                             "': data corrupt (the file table claims "
                             "4000000 entries in 76000000 bytes, more than its"),
                  std::string::npos)
            << r.err;
        const long base = ToolPeakKiB({"grf", cmd, fine});
        const long peak = ToolPeakKiB({"grf", cmd, hostile});
        ASSERT_GT(base, 0);
        // The hostile file may raise peak memory by at most 32 MiB (32 * 1024 KiB) over the small
        // archive.
        EXPECT_LT(peak, base + 32 * 1024) << "KiB at peak; a small archive takes " << base;
    }

    // Tables of real archives stay well inside the bound: long names that
    // differ only in a number compress best of all.
    TStorageGRF g;
    // Open succeeds on a path with no file yet, and Save writes it: 20000 empty entries whose
    // 201-byte names differ only in six digits.
    ASSERT_TRUE(g.Open(dir / "many.grf"));
    const std::string prefix = "data\\texture\\" + std::string(180, 'x') + "\\f";
    for (int i = 0; i < 20000; ++i) {
        TMemoryStream none;
        ASSERT_TRUE(g.Add(prefix + std::to_string(100000 + i), none));
    }
    ASSERT_TRUE(g.Save());
    g.Close();
    auto r = RunTool({"grf", "info", dir / "many.grf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // info accepts this highly compressible table, so the bound on claimed entries does not refuse
    // it.
    EXPECT_NE(r.out.find("entries: 20000\n"), std::string::npos) << r.out;
}
