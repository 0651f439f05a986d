#pragma once
// Hosts that serve the same files: a first address and the alternatives the
// operator lists beside it (RootURL2.., file_url2..). A file is fetched from
// the first host that serves it. A host that cannot be reached, breaks off,
// answers with an error or serves a file whose signature fails is left for
// the rest of the run; one that only lacks the file (404) is passed over for
// that file alone, as another host may well have it.
#include "patch/NetworkComponent.h"
#include "patch/UpdateSignature.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class TMainWorker;

// The hosts of one kind for a run, and which of them the run has left.
// Shared by the run's connections: a host one of them gives up is left by all.
class THostList {
public:
    // The hosts in the order they are tried; the first call counts, so the
    // hosts given up stay given up for the run.
    void Assign(std::vector<std::string> Hosts);
    bool Assigned() const { return fAssigned; }

    // The hosts themselves are set once, before any download.
    size_t Count() const { return fHosts.size(); }
    const std::string& Host(size_t I) const { return fHosts[I].URL; }
    bool GivenUp(size_t I) const;
    // Why the host was left (empty while it is in use).
    std::string Why(size_t I) const;
    void GiveUp(size_t I, const std::string& Why);

private:
    struct THost {
        std::string URL;
        std::string Why;
    };
    std::vector<THost> fHosts;
    bool fAssigned = false;
    mutable std::mutex fLock; // the reasons
};

// A file of which an earlier run kept the first Offset bytes, received from
// URL (as URLForDisplay shows it) while Validator identified it.
struct TResumePlan {
    std::string URL;
    int64_t Offset = 0;
    std::string Validator;
};

// Fetches files from the hosts of a list, through one download client per
// host (made when first needed, with the worker's limits and abort check).
class THostFetch {
public:
    // MaxFileSize and Abort as for TMainWorker::Connect.
    THostFetch(TMainWorker& Worker, THostList& Hosts, int64_t MaxFileSize = 0,
               std::function<bool()> Abort = {});
    ~THostFetch();
    THostFetch(const THostFetch&) = delete;
    THostFetch& operator=(const THostFetch&) = delete;

    // Progress events of every client, set before the first Get.
    void SetOnWorkBegin(TEventWorkBegin Event) { fOnWorkBegin = std::move(Event); }
    void SetOnWork(TEventWork Event) { fOnWork = std::move(Event); }
    // Told what each file answer is before its bytes arrive (see
    // TEventIdentity).
    void SetOnIdentity(TEventIdentity Event) { fOnIdentity = std::move(Event); }
    // Told before a transfer is tried again on the same host.
    void SetOnRetry(std::function<void(const TRetryNotice&)> Event) {
        fSigned.SetOnRetry(std::move(Event));
    }

    // Fetches Path (as the configuration names it, not yet encoded) from the
    // first host left that serves it, through the signed get. Data is
    // emptied before each host, so it never mixes two hosts' bytes. Name: the
    // file as the status text names it. A write error of Data is thrown.
    // Plan: Data holds the kept bytes it names, just before its position;
    // they are continued when the host they came from is tried first, and
    // dropped otherwise.
    bool Get(const std::string& Path, TStream& Data, const std::string& Name,
             const TResumePlan* Plan = nullptr);
    // After a failed Get: how many of Data's first bytes are the file's own
    // (kept bytes and what continued them, never an error page).
    int64_t KeptBytes() const { return fKeptBytes; }
    // The last failure was a signature that did not verify.
    bool BadSignature() const { return !fSignedReason.empty(); }

    // After a failed Get. Stopped: the run was cancelled or the abort check
    // asked to stop, and no further host was tried.
    bool Stopped() const { return fStopped; }
    // No host has a download client (no known scheme, or no host at all).
    bool NoClient() const { return fNoClient; }
    // The last host tried refused the file for its size.
    bool TooLarge() const { return fTooLarge; }
    // Text followed by why the fetch failed: with one host, its signature
    // or certificate trouble as before; with several, every host and why it
    // failed.
    std::string Explain(const std::string& Text) const;
    // The hosts and why each failed, for the run's failure text:
    // "http://a/ (no answer), http://b/ (status 503)".
    std::string Hosts() const;
    // The address of the last host tried (the first host when none was).
    const std::string& LastHost() const;

private:
    // The client of host I, made when first needed; null when the host's
    // address has no client.
    TNetworkComponent* Client(size_t I);
    void Note(const std::string& Text) const;

    TMainWorker& fWorker;
    THostList& fHosts;
    int64_t fMaxFileSize;
    std::function<bool()> fAbort;
    TEventWorkBegin fOnWorkBegin;
    TEventWork fOnWork;
    TEventIdentity fOnIdentity;
    TSignedGet fSigned;
    int64_t fKeptBytes = 0;
    struct TClient {
        bool Made = false;
        std::unique_ptr<TNetworkComponent> Connection;
        TNetworkComponent* Raw = nullptr;
    };
    std::vector<TClient> fClients;
    // The last Get: why each host failed for this file (hosts left earlier
    // keep their reason in the list).
    std::vector<std::string> fMissing;
    std::string fSignedReason;
    size_t fLast = 0;
    bool fStopped = false, fNoClient = false, fTooLarge = false;
};

} // namespace vesk
