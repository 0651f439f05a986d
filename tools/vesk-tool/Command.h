#pragma once
// Subcommand registry of vesk-tool. Each cmd_*.cpp file registers its
// subcommands with a static VESK_COMMAND object, so areas stay independent.
#include <functional>
#include <string>
#include <vector>

namespace vesktool {

using Args = std::vector<std::string>;
// Returns the process exit code.
using CommandFn = std::function<int(const Args& args)>;

struct Command {
    std::string name;    // "pack", or "grf info" for a two-word command
    std::string summary; // one line for the overview
    std::string usage;   // full --help text
    CommandFn run;
};

void RegisterCommand(Command c);
const std::vector<Command>& Commands();

struct Registrar {
    explicit Registrar(Command c) { RegisterCommand(std::move(c)); }
};

// The registered command of that name; a name nobody registered throws
// std::logic_error.
const Command& Registered(const std::string& Name);
// Runs another command of the tool as "vesk-tool NAME ARGS" would.
int RunCommand(const std::string& Name, const Args& A);

// True when args hold "--help" or "-h".
bool WantsHelp(const Args& args);
// Prints "vesk-tool: <msg>" to standard error and returns 1 (or Code).
int Fail(const std::string& msg, int Code = 1);
// Prints the usage text to standard error and returns 2.
int UsageError(const Command& c, const std::string& msg);

} // namespace vesktool

#define VESK_CONCAT2(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT2(a, b)
#define VESK_COMMAND(...)                                                                          \
    static ::vesktool::Registrar VESK_CONCAT(vesk_cmd_, __LINE__)(::vesktool::Command{__VA_ARGS__})
