// vesk-tool: the operator's and the headless command-line tool.
#include "Command.h"

#include "platform/CommandLine.h"
#include "platform/CrashReporter.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesktool {

namespace {
// The vector is a function-local static, created on first use, so RegisterCommand can be called
// during static initialization in other files, whatever order those files are initialized in.
std::vector<Command>& Registry() {
    static std::vector<Command> r;
    return r;
}
} // namespace

void RegisterCommand(Command c) {
    Registry().push_back(std::move(c));
}
const std::vector<Command>& Commands() {
    return Registry();
}

// Throws std::logic_error for a name that was never registered; main turns any std::exception from
// a command into a Fail message.
const Command& Registered(const std::string& Name) {
    for (const auto& c : Commands())
        if (c.name == Name) return c;
    throw std::logic_error("command not registered: " + Name);
}

int RunCommand(const std::string& Name, const Args& A) {
    return Registered(Name).run(A);
}

// Looks for --help or -h in any position among the arguments.
bool WantsHelp(const Args& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int Fail(const std::string& msg, int Code) {
    std::cerr << "vesk-tool: " << msg << "\n";
    return Code;
}

int UsageError(const Command& c, const std::string& msg) {
    // Prints the message followed by the command's full usage, and always gives exit code 2.
    std::cerr << "vesk-tool " << c.name << ": " << msg << "\n\n" << c.usage << "\n";
    return 2;
}

} // namespace vesktool

static void PrintOverview(std::ostream& os) {
    os << "usage: vesk-tool COMMAND [ARGS...]\n\ncommands:\n";
    // Works on a copy of the registry, so sorting here does not change the registration order.
    auto cmds = vesktool::Commands();
    std::sort(cmds.begin(), cmds.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& c : cmds) {
        std::string n = c.name;
        // Pads each name to at least 18 characters and at least two spaces past the name, so
        // "sign" fills 18 columns and a 20-character name fills 22.
        n.resize(std::max<size_t>(n.size() + 2, 18), ' ');
        os << "  " << n << c.summary << "\n";
    }
    os << "\n'vesk-tool COMMAND --help' describes one command; 'vesk-tool --version'\n"
          "prints the version.\n";
}

static void PrintGroup(std::ostream& os, const std::string& Group,
                       std::vector<vesktool::Command> Cmds) {
    os << "usage: vesk-tool " << Group << " SUBCOMMAND [ARGS...]\n\nsubcommands:\n";
    std::sort(Cmds.begin(), Cmds.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& c : Cmds) {
        std::string n = c.name;
        n.resize(std::max<size_t>(n.size() + 2, 18), ' ');
        os << "  " << n << c.summary << "\n";
    }
    os << "\n'vesk-tool " << Group << " SUBCOMMAND --help' describes one subcommand.\n";
}

int main(int argc, char** argv) {
    // An error nothing handled is reported with a backtrace, also in a log
    // file beside the tool, instead of ending the tool without a word.
    vesk::InstallCrashReporter("vesk-tool", vesk::DefaultCrashLogPath());
    vesk::SetBinaryStandardStreams();
    std::vector<std::string> args = vesk::ProgramArguments(argc, argv);
    // With no arguments the overview goes to standard error and the exit code is 2; asking for
    // help prints it to standard output with exit code 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintOverview(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    // "--version" is the "version" command, as the man page maker expects.
    if (args.size() == 1 && args[0] == "--version") args[0] = "version";
    // Two-word commands ("grf info") win over one-word ones.
    const vesktool::Command* found = nullptr;
    size_t used = 0;
    for (const auto& c : vesktool::Commands()) {
        // The two-word names are checked first, so "status show" matches before any one-word
        // command named "status" could.
        if (args.size() >= 2 && c.name == args[0] + " " + args[1]) {
            found = &c;
            used = 2;
            break;
        }
    }
    if (!found)
        for (const auto& c : vesktool::Commands())
            if (c.name == args[0]) {
                found = &c;
                used = 1;
                break;
            }
    if (!found) {
        // A group of two-word commands ("grf"): its subcommands are the help.
        std::vector<vesktool::Command> group;
        for (const auto& c : vesktool::Commands())
            if (c.name.rfind(args[0] + " ", 0) == 0) group.push_back(c);
        if (!group.empty()) {
            const bool help = args.size() >= 2 && (args[1] == "--help" || args[1] == "-h");
            // Only an unknown second word gets the "unknown command" line; "status" alone lists
            // the subcommands on standard error with exit code 2.
            if (!help && args.size() >= 2)
                std::cerr << "vesk-tool: unknown command \"" << args[0] << " " << args[1]
                          << "\"\n\n";
            PrintGroup(help ? std::cout : std::cerr, args[0], group);
            return help ? 0 : 2;
        }
        std::cerr << "vesk-tool: unknown command \"" << args[0] << "\"\n\n";
        PrintOverview(std::cerr);
        return 2;
    }
    // The words that named the command are dropped; the command receives only the arguments after
    // them.
    vesktool::Args rest(args.begin() + static_cast<long>(used), args.end());
    // A --help or -h anywhere after the command name prints the usage text instead of running the
    // command.
    if (vesktool::WantsHelp(rest)) {
        std::cout << found->usage << "\n";
        return 0;
    }
    try {
        return found->run(rest);
    } catch (const std::exception& e) {
        return vesktool::Fail(e.what());
    }
}
