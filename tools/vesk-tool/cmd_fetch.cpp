// vesk-tool fetch: one download through the patcher's own clients, with a
// progress bar on a terminal and plain lines otherwise.
#include "Command.h"

#include "patch/NetworkComponent.h"
#include "patch/UpdateSignature.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Divides by 1024 until the value is below 1024 or the unit is TiB, the last of the five units, so
// 1536 gives "1.5 KiB" and 500 gives "500 B"; anything of 1024 TiB or more stays in TiB.
std::string SizeText(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4)
        bytes /= 1024, ++u;
    char buf[32];
    // Plain bytes are whole numbers and print with no decimals; every larger unit prints one
    // decimal.
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// Passes writes on to the file and counts them: the bar shows file bytes,
// whatever a protocol adds to its own running count.
class TCountingStream : public vesk::TStream {
public:
    explicit TCountingStream(vesk::TStream& Target) : fTarget(Target) {}
    size_t Read(void* Buffer, size_t Count) override { return fTarget.Read(Buffer, Count); }
    // Counts what the target reports it wrote, not what was asked, so a short write adds only the
    // bytes that reached the file.
    size_t Write(const void* Buffer, size_t Count) override {
        const size_t n = fTarget.Write(Buffer, Count);
        fWritten += static_cast<int64_t>(n);
        return n;
    }
    // Seek and SetSize leave the count alone: Written is the sum of all writes, not the position
    // in the file.
    int64_t Seek(int64_t Offset, vesk::TSeekOrigin Origin) override {
        return fTarget.Seek(Offset, Origin);
    }
    void SetSize(int64_t NewSize) override { fTarget.SetSize(NewSize); }
    int64_t Written() const { return fWritten; }

private:
    // Held by reference, so the target stream must outlive this wrapper.
    vesk::TStream& fTarget;
    int64_t fWritten = 0;
};

// Reports progress on standard error: on a terminal it redraws one line in place with a carriage
// return, otherwise it prints whole lines, and it shows at most one report per interval.
class TProgress {
public:
    explicit TProgress(bool Terminal) : fTerminal(Terminal), fStart(Clock::now()) {}

    void SetTotal(int64_t Total) {
        // A total of zero or less means the size is not known; it is ignored, so the bar falls
        // back to a plain byte count unless a positive total arrived.
        if (Total > 0) fTotal = Total;
    }

    void Update(int64_t Bytes, bool Final = false) {
        const auto now = Clock::now();
        const auto every = fTerminal ? std::chrono::milliseconds(100) : std::chrono::seconds(1);
        // A terminal is redrawn at most every 100 ms, plain output at most once a second; Final
        // skips the wait so the last state is always drawn.
        if (!Final && now - fLastShown < every) return;
        fLastShown = now;
        const double secs = std::chrono::duration<double>(now - fStart).count();
        // The rate is an average since construction, not the current speed: 10 MiB after 4 s shows
        // "2.5 MiB/s".
        const std::string rate = SizeText(secs > 0 ? static_cast<double>(Bytes) / secs : 0) + "/s";
        std::string line;
        if (fTerminal) {
            if (fTotal > 0) {
                // Clamped to 1 so more bytes than announced cannot overrun the bar; 3 MiB of 12
                // MiB gives part 0.25, full = 7 (7.5 truncated) and "25%".
                const double part = std::min(1.0, static_cast<double>(Bytes) / fTotal);
                const int width = 30, full = static_cast<int>(part * width);
                line = "[" + std::string(full, '#') + std::string(width - full, '-') + "] ";
                char pct[8];
                std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(part * 100));
                line += pct + SizeText(Bytes) + " / " + SizeText(fTotal);
            } else {
                line = SizeText(Bytes);
            }
            line += "  " + rate;
            // Pad over what a longer previous line left behind.
            if (line.size() < fLastWidth) line.append(fLastWidth - line.size(), ' ');
            // Remembered so the next, possibly shorter, line is padded to cover this one.
            fLastWidth = line.size();
            std::cerr << "\r" << line << std::flush;
            // The cursor now sits at the end of a bar line; Finish must end it before any other
            // output.
            fDirty = true;
        } else if (!Final && Bytes > 0) {
            line = std::to_string(Bytes);
            if (fTotal > 0)
                line += " / " + std::to_string(fTotal) + " bytes (" +
                        std::to_string(Bytes * 100 / fTotal) + "%)";
            else
                line += " bytes";
            std::cerr << line << ", " << rate << "\n";
        }
    }

    void Finish() {
        // Ends the open bar line so later messages start on a fresh line; clearing fDirty makes a
        // second call print nothing.
        if (fDirty) std::cerr << "\n";
        fDirty = false;
    }
    // Counted from construction, which happens just before the download starts, so the summary
    // covers the whole Get call.
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - fStart).count(); }

private:
    bool fTerminal;
    Clock::time_point fStart, fLastShown{};
    int64_t fTotal = 0;
    size_t fLastWidth = 0;
    bool fDirty = false;
};

// Parses the arguments, checks the address, key and certificate file, downloads into a side file
// and renames it over the output; returns 0, or the value of Fail or UsageError.
int RunFetch(const vesktool::Args& args) {
    const vesktool::Command& self = vesktool::Registered("fetch");
    std::string url, output, caFile, pubFile;
    // -1 means --retry-wait was not given and the client's limits are left as they are.
    int64_t retryWait = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--output") {
            // An empty name is accepted here but then caught by the "no output file given" check
            // below.
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "-o needs a file name");
            output = args[++i];
        } else if (args[i] == "--ca-file") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, "--ca-file needs a file");
            caFile = args[++i];
        } else if (args[i] == "--retry-wait") {
            char* end = nullptr;
            // A missing value becomes empty text and is refused below; *end must be the
            // terminator, so "10ms" fails, and the range is 0 to 3600000 ms.
            const std::string text = i + 1 < args.size() ? args[++i] : std::string();
            const long long n = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < 0 || n > 3600000)
                return vesktool::UsageError(self, "--retry-wait needs a number");
            retryWait = n;
        } else if (args[i] == "--pub") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, "--pub needs a file");
            pubFile = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-' && args[i].size() > 1) {
            return vesktool::UsageError(self, "unknown option " + args[i]);
        } else if (url.empty()) {
            url = args[i];
        } else {
            return vesktool::UsageError(self, "more than one address");
        }
    }
    if (url.empty()) return vesktool::UsageError(self, "no address given");
    if (output.empty()) return vesktool::UsageError(self, "no output file given (-o FILE)");

    const auto mode = vesk::NetworkModeOf(url);
    if (!mode)
        return vesktool::Fail("unsupported address \"" + url +
                              "\": it must start with http://, https://, ftp:// or file://");
    // Checked before any network traffic so a mistyped path fails at once.
    if (!caFile.empty() && !vesk::FileExists(caFile))
        return vesktool::Fail("cannot open certificate file '" + caFile + "'");
    std::string keyText;
    if (!pubFile.empty()) {
        try {
            vesk::TMemoryStream pub;
            pub.LoadFromFile(pubFile);
            keyText = pub.ToString();
        } catch (const vesk::EStreamError&) {
            return vesktool::Fail("cannot read public key '" + pubFile + "'");
        }
        // The file must load as a key, not just be readable, so a wrong file is refused before
        // downloading.
        if (!vesk::TUpdateKey().Load(keyText))
            return vesktool::Fail("'" + pubFile + "' holds no public key");
    }
    std::unique_ptr<vesk::TNetworkComponent> client = vesk::NewNetworkComponent(*mode);
    vesk::TSignedGet fetch(keyText, caFile);
    // The longest wait is 16 times the first: --retry-wait 500 gives a 500 ms first wait and an
    // 8000 ms cap.
    if (retryWait >= 0) {
        vesk::TTransferLimits limits;
        limits.RetryDelayMs = retryWait;
        limits.RetryMaxDelayMs = retryWait * 16;
        client->SetLimits(limits);
    }
    fetch.SetOnRetry([](const vesk::TRetryNotice& N) {
        std::cerr << "retry " << N.Attempt << " of " << N.Of << " (" << N.Why << ") in " << N.WaitMs
                  << " ms, "
                  << (N.ResumeFrom > 0 ? "resuming from byte " + std::to_string(N.ResumeFrom)
                                       : std::string("from the start"))
                  << "\n";
    });

    // The download goes to a side file that replaces the output only when
    // complete, so a failure never clobbers an existing file.
    const std::string part = output + ".part";
    bool ok = false;
    int64_t bytes = 0;
    // Descriptor 2 is standard error, where all progress goes, so redirecting standard output
    // alone keeps the bar.
    const bool terminal = ::isatty(2) == 1;
    TProgress progress(terminal);
    try {
        vesk::TFileStream file(part, vesk::fmCreate);
        TCountingStream counted(file);
        // Both callbacks capture progress and counted by reference; counted lives only inside this
        // try block, so they must not run after it.
        client->SetOnWorkBegin(
            [&](vesk::TNetworkComponent*, int64_t Total) { progress.SetTotal(Total); });
        client->SetOnWork(
            [&](vesk::TNetworkComponent*, int64_t) { progress.Update(counted.Written()); });
        if (!terminal) std::cerr << "fetching " << url << "\n";
        ok = fetch.Get(*client, url, counted, url);
        bytes = counted.Written();
        // The final redraw only on success leaves the bar at its last state; after a failure it
        // stays at the last throttled update.
        if (ok) progress.Update(bytes, true);
        progress.Finish();
    } catch (const vesk::EStreamError& e) {
        progress.Finish();
        vesk::DeleteFile(part);
        return vesktool::Fail(e.what());
    }
    if (!ok) {
        vesk::DeleteFile(part);
        std::string why;
        // The most specific reason wins: the signed fetch's reason, then a server code, then the
        // client's text; with only code 404 it prints "fetch failed: URL (server reply 404)".
        if (!fetch.Reason().empty())
            why = " (" + fetch.Reason() + ")";
        else if (client->LastErrorCode() != 0)
            why = " (server reply " + std::to_string(client->LastErrorCode()) + ")";
        else if (!client->LastErrorText().empty())
            why = " (" + client->LastErrorText() + ")";
        return vesktool::Fail("fetch failed: " + url + why);
    }
    // On a failed rename the side file is removed as well, so no ".part" file is left behind.
    if (!vesk::RenameFile(part, output)) {
        vesk::DeleteFile(part);
        return vesktool::Fail("cannot write \"" + output + "\"");
    }
    const double secs = progress.Seconds();
    // std::fixed and precision 2 stay set on std::cerr after this; 1048576 bytes in 2 s reads
    // "2.00 s (1.0 MiB/s)".
    std::cerr << "fetched " << bytes << " bytes in " << std::fixed;
    std::cerr.precision(2);
    std::cerr << secs << " s (" << SizeText(secs > 0 ? static_cast<double>(bytes) / secs : 0)
              << "/s) to " << output << "\n";
    return 0;
}

} // namespace

// Registers the command with its name, one-line summary, usage text and handler.
VESK_COMMAND("fetch", "download one file from an http://, https://, ftp:// or file:// address",
             "usage: vesk-tool fetch URL -o FILE [--pub NAME.pub] [--ca-file FILE]\n"
             "                        [--retry-wait MS]\n"
             "\n"
             "Downloads URL into FILE with the patcher's own download clients\n"
             "(http://, https://, ftp:// with optional user:password@ and :port,\n"
             "file://). Shows a progress bar when standard error is a terminal, plain\n"
             "progress lines otherwise. FILE is replaced only by a complete\n"
             "download; on failure it is left as it was and the exit code is 1.\n"
             "--pub NAME.pub  also fetch URL.sig and keep FILE only when it is a\n"
             "                valid signature of the file by that key, as the\n"
             "                patcher does when UpdateKey is set\n"
             "--ca-file FILE  trust the certificate authorities in FILE (PEM) for\n"
             "                https:// instead of the system's store, e.g. for a\n"
             "                server with a private authority; certificates are\n"
             "                always verified\n"
             "--retry-wait MS the first wait before a cut, stalled or refused\n"
             "                transfer is tried again, resuming where it broke off\n"
             "                (default 1000; each next wait doubles, up to 5 tries)",
             RunFetch);
