#pragma once
// A patching run without a window: the same context, modules and signals as
// the patcher, with the "status" texts and "progress" values drawn on a
// terminal (a progress bar) or as plain lines.
#include <iosfwd>
#include <string>

namespace vesk {

class TConfStream;
class TStream;

enum THeadlessOutcome : int {
    hoComplete = 0,    // "complete": every module succeeded, or the server let the game start
    hoFailed = 1,      // "failed", or an error ended the run
    hoHandedOff = 3,   // a new patcher was started and this one must close
    hoConfigError = 4, // "config.ini" did not parse
    hoStartFailed = 5, // complete, but the game client could not be started
};

struct THeadlessOptions {
    std::string AppFolder;       // the program (game) folder
    bool Terminal = false;       // draw a bar with carriage returns
    bool StartClient = false;    // start the game client after "complete"
    bool Verbose = false;        // also report every download and every patch applied
    std::ostream* Out = nullptr; // where to draw; standard error when null
    // Certificates trusted for https:// instead of the system's store; only
    // on the operator's explicit request (empty: the system's store).
    std::string CAFile;
};

// Applies "config.ini" (Config) for the container and runs the patching
// sequence to its end. ParseErrorLine receives the line of a parse error.
THeadlessOutcome RunHeadless(TConfStream& ConfStream, TStream& Config,
                             const THeadlessOptions& Options, int* ParseErrorLine = nullptr);

} // namespace vesk
