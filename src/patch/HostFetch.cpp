/*
 * THostList holds the ordered hosts and, under a lock, the reason each one was given up; all
 * fetchers of a run share it. THostFetch walks that list for each file, making one client per host
 * on first use through the worker and fetching through the signed get. It sorts each failure into
 * "this host lacks this file", kept only in fMissing for the current Get, or "this host is
 * broken", recorded in the shared list for the rest of the run. Explain, Hosts and LastHost read
 * what the last Get left behind, for failure texts.
 */
#include "patch/HostFetch.h"

#include "patch/EngineContext.h"
#include "patch/MainWorker.h"

#include <algorithm>

namespace vesk {

void THostList::Assign(std::vector<std::string> Hosts) {
    // Later calls are ignored even with another list, so host indexes and recorded reasons stay
    // valid.
    if (fAssigned) return;
    fAssigned = true;
    for (std::string& url : Hosts)
        fHosts.push_back({std::move(url), {}});
}

bool THostList::GivenUp(size_t I) const {
    std::lock_guard lk(fLock);
    return !fHosts[I].Why.empty();
}

std::string THostList::Why(size_t I) const {
    std::lock_guard lk(fLock);
    return fHosts[I].Why;
}

// An empty reason is stored as "failed", because a non-empty Why is what GivenUp tests. Without
// that substitution, the host would stay in use.
void THostList::GiveUp(size_t I, const std::string& Why) {
    std::lock_guard lk(fLock);
    // The first connection to give the host up says why.
    if (fHosts[I].Why.empty()) fHosts[I].Why = Why.empty() ? std::string("failed") : Why;
}

THostFetch::THostFetch(TMainWorker& Worker, THostList& Hosts, int64_t MaxFileSize,
                       std::function<bool()> Abort)
    : fWorker(Worker), fHosts(Hosts), fMaxFileSize(MaxFileSize), fAbort(std::move(Abort)),
      fSigned(Worker.Context()), fClients(Hosts.Count()) {
    fSigned.SetOnRefetch([this](const std::string& URL) {
        const auto& hook = fWorker.Context().Hooks().OnVerbose;
        if (hook)
            hook(URLForDisplay(URL) +
                 " failed its signature after a resume: fetching it whole once more");
    });
}

THostFetch::~THostFetch() = default;

TNetworkComponent* THostFetch::Client(size_t I) {
    TClient& c = fClients[I];
    // Made is set even when Connect returns null, so an address without a client is not asked
    // again. Event handlers are copied only when a client is made, so setting them after a client
    // exists does not reach it.
    if (!c.Made) {
        c.Made = true;
        c.Connection = fWorker.Connect(fHosts.Host(I), fMaxFileSize, fAbort, &c.Raw);
        if (c.Connection) {
            if (fOnWorkBegin) c.Connection->SetOnWorkBegin(fOnWorkBegin);
            if (fOnWork) c.Connection->SetOnWork(fOnWork);
            if (fOnIdentity) c.Connection->SetOnIdentity(fOnIdentity);
        }
    }
    return c.Connection.get();
}

void THostFetch::Note(const std::string& Text) const {
    // Only a choice between hosts is news; a single host fails as always.
    const auto& hook = fWorker.Context().Hooks().OnVerbose;
    if (hook && fHosts.Count() > 1) hook(Text);
}

namespace {

// Why one host failed to bring the file, in a few words.
std::string AttemptReason(const TNetworkComponent& Client, const std::string& Host,
                          const std::string& SignedReason) {
    // Order of precedence: signature trouble, then the client's own error text, then the scheme.
    // For example, HTTP 503 with no text gives "status 503" and FTP 421 gives "reply 421".
    if (!SignedReason.empty()) return SignedReason;
    if (!Client.LastErrorText().empty()) return Client.LastErrorText();
    const auto mode = NetworkModeOf(Host);
    if (mode && *mode == nmFile) return "cannot be read";
    const int code = Client.LastErrorCode();
    if (code == 0) return "no answer";
    return (mode && *mode == nmFTP ? "reply " : "status ") + std::to_string(code);
}

// The host answered that it does not have the file (or its signature): a
// host that works, only without this file.
bool AnsweredMissing(const TNetworkComponent& Client, const std::string& Host) {
    const auto mode = NetworkModeOf(Host);
    // An address with no known mode counts as a failing host, not as a missing file.
    if (!mode) return false;
    const int code = Client.LastErrorCode();
    switch (*mode) {
    case nmHTTP:
        // A 404 or 410 counts as missing only without error text; error text means the transfer
        // itself had trouble.
        return Client.LastErrorText().empty() && (code == 404 || code == 410);
    case nmFTP:
        return code == 550;
    case nmFile:
        // A folder cannot time out or answer with an error: the file is not there.
        return true;
    }
    return false;
}

} // namespace

bool THostFetch::Get(const std::string& Path, TStream& Data, const std::string& Name,
                     const TResumePlan* Plan) {
    // Per-file state is reset; only the shared list carries over from earlier files.
    fMissing.assign(fHosts.Count(), std::string());
    fSignedReason.clear();
    fStopped = fNoClient = fTooLarge = false;
    fLast = 0;
    fKeptBytes = 0;
    bool planTried = false;
    bool anyClient = false;
    for (size_t i = 0; i < fHosts.Count(); ++i) {
        // A host given up earlier, possibly by another connection of the run, is skipped.
        if (fHosts.GivenUp(i)) continue;
        // The host after this one that is still in use, for the notes.
        auto next = [&] {
            for (size_t j = i + 1; j < fHosts.Count(); ++j)
                if (!fHosts.GivenUp(j)) return j;
            return fHosts.Count();
        };
        TNetworkComponent* client = Client(i);
        if (!client) {
            fHosts.GiveUp(i, "no download client for this address");
            continue;
        }
        anyClient = true;
        fLast = i;
        const std::string& host = fHosts.Host(i);
        const std::string url = host + URLEncode(Path);
        // Kept bytes are continued only from the host they came from, and
        // only by the first host tried: after that Data holds another try.
        int64_t resume = 0;
        // Resumes only when all of these hold: the host is the first one tried, the displayed URL
        // matches, and Data ends exactly at the kept bytes. planTried is set even when these fail,
        // so a later host never resumes.
        if (Plan && !planTried && Plan->Offset > 0 && URLForDisplay(url) == Plan->URL &&
            Data.Position() == Plan->Offset && Data.Size() == Plan->Offset) {
            resume = Plan->Offset;
            client->SetResumeValidator(url, Plan->Validator);
            const auto& hook = fWorker.Context().Hooks().OnVerbose;
            if (hook)
                hook("resuming " + Name + " from byte " + std::to_string(resume) +
                     " (kept from an earlier run)");
        }
        planTried = true;
        // A host tried before may have left part of the file or an error page.
        if (resume == 0 && (Data.Size() != 0 || Data.Position() != 0)) {
            Data.SetSize(0);
            Data.SetPosition(0);
        }
        const bool got = fSigned.Get(*client, url, Data, Name, resume);
        // A negative count from the client is read as zero.
        fKeptBytes = std::max<int64_t>(0, client->KeptBytes());
        if (got) return true;
        // Bytes that failed their signature are nobody's to keep.
        if (!fSigned.Reason().empty()) fKeptBytes = 0;
        fSignedReason = fSigned.Reason();
        // Stopping does not give the host up: the failure is not the host's.
        if (client->Aborted() || fWorker.Cancelled()) {
            fStopped = true;
            return false;
        }
        fTooLarge = client->TooLarge();
        // This fetcher's own size limit wins over the context's; the size text is used only with a
        // positive bound.
        const int64_t bound =
            fMaxFileSize > 0 ? fMaxFileSize : fWorker.Context().TransferLimits.MaxFileSize;
        const std::string why = fTooLarge && bound > 0
                                    ? TooLargeText(Name, bound)
                                    : AttemptReason(*client, host, fSignedReason);
        const size_t n = next();
        const std::string then = n < fHosts.Count() ? "trying " + URLForDisplay(fHosts.Host(n))
                                                    : std::string("no host left");
        // A host that only lacks the file stays in use for other files; any other failure leaves
        // it for the whole run.
        if (AnsweredMissing(*client, host)) {
            fMissing[i] = why;
            Note(Name + " is not on " + URLForDisplay(host) + " (" + why + "): " + then);
        } else {
            fHosts.GiveUp(i, why);
            Note("host " + URLForDisplay(host) + " failed for " + Name + " (" + why +
                 "): " + (n < fHosts.Count() ? then + " from now on" : then));
        }
    }
    // Also true when every host had been given up before this call, since then no client was
    // reached.
    fNoClient = !anyClient;
    return false;
}

std::string THostFetch::Explain(const std::string& Text) const {
    // With one host, only signature trouble is added, because its other failure is already plain.
    if (fHosts.Count() <= 1)
        return fSignedReason.empty() ? Text : Text + " (" + fSignedReason + ")";
    std::string list;
    for (size_t i = 0; i < fHosts.Count(); ++i) {
        const std::string why =
            i < fMissing.size() && !fMissing[i].empty() ? fMissing[i] : fHosts.Why(i);
        if (why.empty()) continue;
        list += (list.empty() ? "" : "; ") + URLForDisplay(fHosts.Host(i)) + ": " + why;
    }
    return list.empty() ? Text : Text + " (" + list + ")";
}

std::string THostFetch::Hosts() const {
    std::string list;
    for (size_t i = 0; i < fHosts.Count(); ++i) {
        const std::string why =
            i < fMissing.size() && !fMissing[i].empty() ? fMissing[i] : fHosts.Why(i);
        // Unlike Explain, every host is listed, those without a reason too.
        list += (list.empty() ? "" : ", ") + URLForDisplay(fHosts.Host(i)) +
                (why.empty() ? std::string() : " (" + why + ")");
    }
    return list;
}

const std::string& THostFetch::LastHost() const {
    static const std::string none;
    // fLast stays 0 when no host was tried, so this yields the first host, and an empty string
    // when the list is empty.
    return fHosts.Count() ? fHosts.Host(fLast) : none;
}

} // namespace vesk
