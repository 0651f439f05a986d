#pragma once
// Helpers shared by the tests: temporary folders, file helpers, running the
// tool, fixture paths.
#include <string>
#include <vector>

namespace vesktest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return fPath; }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

void WriteFile(const std::string& path, const std::string& data); // creates folders
std::string ReadFile(const std::string& path);                    // throws when missing
bool Exists(const std::string& path);
void RemoveTree(const std::string& path);

// ../shared/fixtures/<rel>
std::string FixturePath(const std::string& rel);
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
