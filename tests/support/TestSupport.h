#pragma once
// Helpers shared by the tests: temporary folders, file helpers, running the
// tool, fixture paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesktest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() : TempDir(std::string()) {}
    // Under Base, or under TMPDIR (/tmp when unset) when Base is empty.
    explicit TempDir(const std::string& Base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return fPath; }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

// A small tmpfs of Bytes bytes mounted on a fresh folder, for tests of a
// full disk; unmounted and removed with the object. Where mounting is not
// permitted, Mounted() is false and Why() says so (tests then skip).
class SmallDisk {
public:
    explicit SmallDisk(size_t Bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return fMounted; }
    const std::string& Why() const { return fWhy; }
    const std::string& path() const { return fDir.path(); }
    std::string operator/(const std::string& name) const { return fDir / name; }
    // Bytes still free for file data.
    size_t Free() const;
    // Makes the file system Bytes large (space again after a full disk).
    bool Resize(size_t Bytes);

private:
    TempDir fDir;
    bool fMounted = false;
    std::string fWhy;
};

void WriteFile(const std::string& path, const std::string& data); // creates folders
std::string ReadFile(const std::string& path);                    // throws when missing
// Bytes no compressor shrinks, the same for the same seed.
std::string Noise(size_t Size, uint32_t Seed);
// Name and "|" repeated to Len bytes: a file's or entry's content that tells
// whose it is, so a torn, misplaced or renamed one shows.
std::string NameContent(const std::string& Name, size_t Len);
// V as four bytes, least significant first (the archives' integers).
std::string Le32(uint32_t V);
// The last line of Text, line ends at its end aside.
std::string LastLine(const std::string& Text);
bool Exists(const std::string& path);
// Relative paths of every file (not folder) under Dir, sorted.
std::vector<std::string> ListTree(const std::string& Dir);
void RemoveTree(const std::string& path);

// ../shared/fixtures/<rel>
std::string FixturePath(const std::string& rel);
// A copy of the fixture Rel in Dir under its own name, for tests that open
// it for writing (the fixtures are read-only); returns its path.
std::string CopyFixture(const TempDir& Dir, const std::string& Rel);
// tests/support/<rel>
std::string SupportPath(const std::string& rel);
std::string ToolPath();
std::string PythonPath();

struct RunResult {
    int exitCode = -1; // -1: killed by a signal
    std::string out;   // standard output
    std::string err;   // standard error
};
// Runs a program (no shell) with optional standard input; waits for it.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& env = {});
RunResult RunTool(const std::vector<std::string>& args, const std::string& input = "");

} // namespace vesktest
