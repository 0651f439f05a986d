#pragma once
// Command lines as words and words as command lines.
#include <string>
#include <vector>

namespace vesk {

// Splits a command line as a shell would split words: blanks separate,
// double and single quotes group, a backslash outside single quotes escapes
// the next character. No shell runs and nothing is expanded.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

// The one command line from which a Windows program's C runtime (and
// CommandLineToArgvW) gives back exactly Argv: an argument with a blank, a
// tab, a quote or nothing at all is quoted; backslashes are doubled only
// where a quote follows them, and a quote is escaped with one.
std::string QuoteCommandLine(const std::vector<std::string>& Argv);

// This program's arguments after its name, in UTF-8: argv as given on Linux;
// on Windows from the wide command line (argv there is in the ANSI code
// page, which cannot hold every name).
std::vector<std::string> ProgramArguments(int Argc, char** Argv);
// Standard output and error pass bytes through unchanged (no "\r" added
// before "\n" on Windows), so outputs are the same on every system.
void SetBinaryStandardStreams();

} // namespace vesk
