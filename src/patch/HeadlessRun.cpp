/*
 * Runs a patching sequence without a window. The driver's hooks route verbose reports, the
 * self-update hand-off and notices onto its main-thread loop. Run then registers handlers for the
 * "status", "progress", verbose, "complete" and "failed" signals and pumps that loop until a
 * watcher thread reports that the worker has ended. TProgressView turns status texts and progress
 * values into a redrawn bar on a terminal, or into plain lines elsewhere. After the loop, Run
 * picks the outcome: handed over, complete (optionally starting the game client), or failed with
 * one line saying why.
 */
#include "patch/HeadlessRun.h"

#include "config/EmbedOptions.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "events/MainThreadLoop.h"
#include "events/UIEventManager.h"
#include "events/UISignalEvent.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/NetworkComponent.h"
#include "platform/Process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace vesk {

namespace {

// The signal the run's watcher queues behind everything the run sent.
constexpr const char* cRunEnded = "vesk-headless-run-ended";
// Verbose reports travel as signals too, so they are shown in order with
// the status texts.
constexpr const char* cVerboseLine = "vesk-headless-verbose";

// File addresses have no status code, so they report only the byte count or that they cannot be
// read. FTP says "reply" and other schemes say "status"; for example, an HTTP fetch with code 200
// and 512 bytes gives "fetched <url>: status 200, 512 bytes".
std::string TransferLine(const TTransferReport& R) {
    const std::string url = URLForDisplay(R.URL);
    const auto mode = NetworkModeOf(R.URL);
    std::string answer;
    if (mode && *mode == nmFile)
        answer = R.Success ? std::to_string(R.Bytes) + " bytes" : "cannot be read";
    else if (R.Code == 0)
        answer = "no answer";
    else
        answer = (mode && *mode == nmFTP ? "reply " : "status ") + std::to_string(R.Code) + ", " +
                 std::to_string(R.Bytes) + " bytes";
    // Any error text is appended in parentheses, whatever the scheme.
    if (!R.Error.empty()) answer += " (" + R.Error + ")";
    return (R.Success ? "fetched " : "failed to fetch ") + url + ": " + answer;
}

// For example, "applied patch 3 data.pak: 1 entry". A failure leaves out the entry count.
std::string ApplyLine(const TApplyReport& R) {
    const std::string what = "patch " + std::to_string(R.PatchID) + " " + R.FileName;
    if (!R.Success) return "failed to apply " + what;
    return "applied " + what + ": " + std::to_string(R.Entries) +
           (R.Entries == 1 ? " entry" : " entries");
}

// Keeps the latest status text and progress fraction. On a terminal every update redraws one
// carriage-return line. Otherwise only status texts that differ from the last printed one are
// written, and progress values are stored but never printed.
class TProgressView {
public:
    TProgressView(std::ostream& Out, bool Terminal) : fOut(Out), fTerminal(Terminal) {}

    void Status(const std::string& Text) {
        // Stored before drawing so that a draw skipped by the 100 ms throttle still shows this
        // text on the next draw.
        fStatus = Text;
        if (fTerminal) {
            Draw(false);
        } else if (Text != fLastPrinted) {
            fOut << Text << "\n" << std::flush;
            fLastPrinted = Text;
        }
    }
    // A line of its own, above the bar on a terminal.
    void Note(const std::string& Text) {
        if (fTerminal) {
            std::string line = Text;
            // Padding to the last bar's width makes the note overwrite the whole bar before its
            // newline. The cursor then sits on an empty line, hence the width of zero and the
            // forced redraw below it.
            if (line.size() < fLastWidth) line.append(fLastWidth - line.size(), ' ');
            fOut << "\r" << line << "\n" << std::flush;
            fLastWidth = 0;
            Draw(true);
        } else {
            fOut << Text << "\n" << std::flush;
        }
    }
    void Max(int64_t V) {
        // A new maximum starts a new phase at zero without redrawing; the next Part or Status
        // draws it.
        fMax = V;
        fPart = 0;
    }
    void Part(int64_t V) {
        fPart = V;
        if (fTerminal) Draw(false);
    }
    // Leaves the last status on its own line.
    void Finish() {
        if (fTerminal) {
            // Forced so the final status is not lost to the throttle.
            Draw(true);
            fOut << "\n" << std::flush;
        }
    }

private:
    // Draws at most once per 100 ms unless forced. With a maximum set, a 30-cell bar comes first:
    // part 45 of 100 gives 0.45, int(13.5) = 13 '#' cells, 17 '-' cells and " 45%". The clamp
    // keeps a part above the maximum at a full bar.
    void Draw(bool Force) {
        const auto now = std::chrono::steady_clock::now();
        if (!Force && now - fLastDraw < std::chrono::milliseconds(100)) return;
        fLastDraw = now;
        std::string line;
        if (fMax > 0) {
            const double part = std::clamp(double(fPart) / double(fMax), 0.0, 1.0);
            const int width = 30, full = int(part * width);
            char pct[8];
            std::snprintf(pct, sizeof pct, "%3d%%", int(part * 100));
            line = "[" + std::string(full, '#') + std::string(width - full, '-') + "] " + pct + " ";
        }
        line += fStatus;
        // The line is cut to 160 characters. It is then padded to the previous width so a longer
        // earlier line leaves no trailing characters. fLastWidth records the unpadded width.
        if (line.size() > 160) line.resize(160);
        const size_t width = line.size();
        if (line.size() < fLastWidth) line.append(fLastWidth - line.size(), ' ');
        fLastWidth = width;
        fOut << "\r" << line << std::flush;
    }

    std::ostream& fOut;
    const bool fTerminal;
    std::string fStatus, fLastPrinted;
    int64_t fMax = 0, fPart = 0;
    size_t fLastWidth = 0;
    std::chrono::steady_clock::time_point fLastDraw{};
};

} // namespace

THeadlessDriver::THeadlessDriver() = default;
THeadlessDriver::~THeadlessDriver() = default;

TEngineHooks THeadlessDriver::Hooks(const THeadlessOptions& Options) {
    TEngineHooks hooks;
    // Work the patching threads hand to the main thread runs on fLoop, which Run pumps.
    hooks.RunOnMainThread = fLoop.Handover();
    // The hooks run on the patching threads; the context they send through
    // exists before the run starts.
    if (Options.Verbose) {
        hooks.OnTransfer = [this](const TTransferReport& R) {
            fContext->Signals().SendText(cVerboseLine, ueContext, TransferLine(R));
        };
        hooks.OnRetry = [this](const TRetryNotice& R) {
            std::string line = "retry " + std::to_string(R.Attempt) + " of " +
                               std::to_string(R.Of) + " " + URLForDisplay(R.URL) + " (" + R.Why +
                               ") in " + std::to_string(R.WaitMs) + " ms, ";
            // A positive ResumeFrom means the retry continues kept bytes instead of starting over.
            line += R.ResumeFrom > 0 ? "resuming from byte " + std::to_string(R.ResumeFrom)
                                     : std::string("from the start");
            fContext->Signals().SendText(cVerboseLine, ueContext, line);
        };
        hooks.OnApplied = [this](const TApplyReport& R) {
            fContext->Signals().SendText(cVerboseLine, ueContext, ApplyLine(R));
        };
        hooks.OnVerbose = [this](const std::string& Text) {
            fContext->Signals().SendText(cVerboseLine, ueContext, Text);
        };
    }
    // Closing the window is what the self-update asks for: here it only
    // marks the run as handed over; the loop ends when the run has ended.
    hooks.Shutdown = [this] { fLoop.Invoke([this] { fHandedOff = true; }); };
    // A step the run leaves out says so on its own line.
    std::ostream* out = Options.Out ? Options.Out : &std::cerr;
    hooks.Notice = [this, out](const std::string& Text) {
        // Written straight to the stream, bypassing the progress view.
        fLoop.Invoke([&] { *out << Text << "\n"; });
    };
    return hooks;
}

THeadlessOutcome RunHeadless(TConfStream& ConfStream, TStream& Config,
                             const THeadlessOptions& Options, int* ParseErrorLine) {
    THeadlessDriver driver;
    TEngineContext ctx(&ConfStream, driver.Hooks(Options), Options.AppFolder);
    if (!ctx.InitConfig(Config)) {
        // Reports the parser's row plus one, and the run never starts.
        if (ParseErrorLine) *ParseErrorLine = ctx.ConfigParser->Row() + 1;
        return hoConfigError;
    }
    return driver.Run(ctx, Options);
}

THeadlessOutcome THeadlessDriver::Run(TEngineContext& ctx, const THeadlessOptions& Options) {
    std::ostream& out = Options.Out ? *Options.Out : std::cerr;
    // References to the driver's members, used by the lambdas and checks below.
    TMainThreadLoop& loop = fLoop;
    std::atomic<bool>& handedOff = fHandedOff;
    ctx.CAFile = Options.CAFile;
    // A negative delay keeps the context's defaults. Otherwise the maximum wait is 16 times the
    // first one: for example, 500 ms gives at most 8000 ms.
    if (Options.RetryDelayMs >= 0) ctx.TransferLimits.RetryDelayMs = Options.RetryDelayMs;
    if (Options.RetryDelayMs >= 0) ctx.TransferLimits.RetryMaxDelayMs = Options.RetryDelayMs * 16;
    // Zero keeps the context's default stall time.
    if (Options.StallSeconds > 0) ctx.TransferLimits.StallSeconds = Options.StallSeconds;
    ctx.PatcherExecutable = Options.Patcher;
    ctx.SelfUpdate = Options.SelfUpdate;
    fContext = &ctx;

    TProgressView view(out, Options.Terminal);
    // Stays rNone when neither "complete" nor "failed" arrives, which Run treats as a failure.
    enum { rNone, rComplete, rFailed } result = rNone;
    TUIEventManager& events = *ctx.GUIEventManager;
    // The handlers capture locals by reference; these locals outlive the loop, which stops before
    // Run returns.
    events.RegisterEvent(
        "status",
        [&](TUIEventType, PTValue V, void*) {
            if (V) view.Status(V->fString);
        },
        nullptr);
    events.RegisterEvent(
        "progress",
        [&](TUIEventType T, PTValue V, void*) {
            // A null value is ignored. ueMax sets the bar's maximum and uePart its current part.
            if (!V) return;
            if (T == ueMax) view.Max(V->fInteger);
            if (T == uePart) view.Part(V->fInteger);
        },
        nullptr);
    events.RegisterEvent(
        cVerboseLine,
        [&](TUIEventType, PTValue V, void*) {
            if (V) view.Note(V->fString);
        },
        nullptr);
    events.RegisterEvent(
        "complete", [&](TUIEventType, PTValue, void*) { result = rComplete; }, nullptr);
    events.RegisterEvent(
        "failed", [&](TUIEventType, PTValue, void*) { result = rFailed; }, nullptr);
    events.RegisterEvent(
        cRunEnded, [&](TUIEventType, PTValue, void*) { loop.Stop(); }, nullptr);

    TMainWorker& worker = *ctx.MainWorker;
    worker.Start();
    // Every signal of the run is queued before the worker ends, so the
    // marker queued after that arrives last.
    std::thread watcher([&] {
        worker.WaitFor();
        ctx.Signals().Send(cRunEnded);
    });
    // Blocks this thread until the marker's handler calls Stop.
    loop.Run();
    watcher.join();
    view.Finish();

    const std::string escaped = worker.EscapedError();
    // An escaped error is printed on its own, and then no "failed:" line follows.
    if (!escaped.empty()) out << "error: " << escaped << "\n";
    // A hand-over wins over every other result, even a completed run.
    if (handedOff) return hoHandedOff;
    if (result != rComplete && escaped.empty()) {
        // Without language texts the status line may say nothing at all.
        std::string why = worker.Status();
        // Fallback order is the status text, then the worker's failure text, then the step's
        // module ID. For example, ID 3 gives "the client update step failed", while ID 0 or 6
        // gives "step 0 failed" or "step 6 failed".
        if (why.empty()) why = worker.Failure();
        if (why.empty()) {
            static const char* const kSteps[] = {"remote configuration", "self-update",
                                                 "client update", "patch list", "patching"};
            const uint8_t id = worker.ModuleID();
            why = id >= 1 && id <= 5 ? std::string("the ") + kSteps[id - 1] + " step failed"
                                     : "step " + std::to_string(id) + " failed";
        }
        out << "failed: " << why << "\n";
    }
    if (result == rComplete) {
        // The client starts only after "complete". If it cannot start, the run ends with
        // hoStartFailed instead of hoComplete.
        if (Options.StartClient) {
            const TOptionsMain& main = *ctx.LocalOptions->Main;
            if (!StartClient(ctx.AppFolder(), main.ClientEXE(), main.ClientParameter())) {
                out << "cannot start the game client '" << main.ClientEXE() << "'\n";
                return hoStartFailed;
            }
        }
        return hoComplete;
    }
    return hoFailed;
}

} // namespace vesk
