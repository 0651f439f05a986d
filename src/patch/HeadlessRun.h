#pragma once
// A patching run without a window: the same context, modules and signals as
// the patcher, with the "status" texts and "progress" values drawn on a
// terminal (a progress bar) or as plain lines.
#include "events/MainThreadLoop.h"
#include "patch/EngineContext.h"

#include <atomic>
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
    // The patcher the self-update compares and replaces (empty: the running
    // program). A caller with no patcher of its own clears SelfUpdate; the
    // step is then skipped with a line saying so.
    std::string Patcher;
    bool SelfUpdate = true;
    // Certificates trusted for https:// instead of the system's store; only
    // on the operator's explicit request (empty: the system's store).
    std::string CAFile;
    // The first wait before a transfer is tried again, in milliseconds (-1:
    // the default of one second); a server's Retry-After is bounded by 16
    // times it. StallSeconds (0: the default) is how long a transfer may
    // bring nothing.
    int64_t RetryDelayMs = -1;
    long StallSeconds = 0;
};

// Applies "config.ini" (Config) for the container and runs the patching
// sequence to its end. ParseErrorLine receives the line of a parse error. A
// failed run ends with one line on Out that says why: the last status text,
// or what failed when the status says nothing.
THeadlessOutcome RunHeadless(TConfStream& ConfStream, TStream& Config,
                             const THeadlessOptions& Options, int* ParseErrorLine = nullptr);

// The same run for a program that builds its context itself (the patcher
// without a display, whose scripts see the run too): the context is made
// with Hooks(), on the thread that then calls Run.
class THeadlessDriver {
public:
    THeadlessDriver();
    ~THeadlessDriver();
    THeadlessDriver(const THeadlessDriver&) = delete;
    THeadlessDriver& operator=(const THeadlessDriver&) = delete;

    // The hand-over to this thread's loop, a self-update's hand-off that
    // marks the run as handed over, and the verbose reports Options ask for.
    TEngineHooks Hooks(const THeadlessOptions& Options = {});
    // Runs the patching sequence of a context whose configuration was
    // applied, to its end.
    THeadlessOutcome Run(TEngineContext& Context, const THeadlessOptions& Options);

private:
    TMainThreadLoop fLoop;
    std::atomic<bool> fHandedOff{false};
    TEngineContext* fContext = nullptr; // the run's, once Run began
};

} // namespace vesk
