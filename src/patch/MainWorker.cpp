#include "patch/MainWorker.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/Database.h"
#include "patch/EngineContext.h"
#include "patch/NBTClass.h"
#include "platform/CrashReporter.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace vesk {

uint32_t TMainWorker::ParseStoredPatchID(const std::string& Text) {
    size_t i = 0;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) {
        negative = Text[i] == '-';
        ++i;
    }
    if (i == Text.size() || Text.size() - i > 10) return 0;
    int64_t v = 0;
    for (; i < Text.size(); ++i) {
        if (Text[i] < '0' || Text[i] > '9') return 0;
        v = v * 10 + (Text[i] - '0');
    }
    if (negative) v = -v;
    // The store hands the number back as a signed 32-bit integer; a text
    // within either 32-bit range keeps its 32 bits.
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) return 0;
    return uint32_t(v);
}

TMainWorker::TMainWorker(TEngineContext& Context, std::vector<TModuleClass> Modules)
    : fContext(Context), fModuleClasses(std::move(Modules)) {
    if (fContext.Database)
        fPatchID = ParseStoredPatchID(fContext.Database->GetSysVariable("patch_id").ToText());
}

TMainWorker::~TMainWorker() {
    // Asked of the run itself: Start may not even have stored the thread yet.
    if (fRunner.load() == std::this_thread::get_id()) {
        std::fputs("Vesk Patcher: the patching thread was destroyed from inside its own run\n",
                   stderr);
        std::abort();
    }
    WaitFor();
}

void TMainWorker::Start() {
    if (fStarted) return;
    fStarted = true;
    fThread = std::thread([this] {
        PrepareThreadForCrashReports();
        Execute();
    });
}

void TMainWorker::WaitFor() {
    if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

std::string TMainWorker::Status() const {
    std::lock_guard lock(CriticalSection);
    return fStatus;
}

std::string TMainWorker::LastStatus() const {
    std::lock_guard lock(CriticalSection);
    return fLastStatus;
}

std::string TMainWorker::EscapedError() const {
    std::lock_guard lock(CriticalSection);
    return fEscapedError;
}

void TMainWorker::SetStatus(const std::string& Text) {
    // Both threads of the patching module write the status; one lock keeps
    // the two fields and the order of the queued signals in step.
    std::lock_guard lock(CriticalSection);
    fLastStatus = std::move(fStatus);
    fStatus = Text;
    fContext.Signals().SendText(cSignalStatus, ueContext, Text);
}

void TMainWorker::SignalUI(const std::string& EventName, TUIEventType AnEventType,
                           TValuePtr AValue) {
    std::lock_guard lock(CriticalSection);
    fContext.Signals().Send(EventName, AnEventType, std::move(AValue));
}

bool TMainWorker::SetPatchID(uint32_t Value, std::string* Error) {
    fPatchID = Value;
    if (!fContext.Database) return true;
    if (fContext.Database->SetSysVariable("patch_id", TDbValue::UInt32(Value))) return true;
    if (Error)
        *Error = "Cannot save the status file " + fContext.Database->FileName() + ": " +
                 fContext.Database->SaveError();
    return false;
}

void TMainWorker::SetFailure(const std::string& Text) {
    std::lock_guard lock(CriticalSection);
    fFailure = Text;
}

std::string TMainWorker::Failure() const {
    std::lock_guard lock(CriticalSection);
    return fFailure;
}

std::unique_ptr<TNetworkComponent> TMainWorker::CreateConnection(TNetworkMode Mode) {
    return NewNetworkComponent(Mode);
}

std::unique_ptr<TNetworkComponent> TMainWorker::CreateConnection(const std::string& URL) {
    const auto mode = NetworkModeOf(URL);
    return mode ? NewNetworkComponent(*mode) : nullptr;
}

namespace {

// Passes every transfer on to the real client and tells the hook how each
// download ended. The wrapper's own events and certificate file are what
// callers set and read back (a signed download clears the events for the
// signature and restores them afterwards), so they are handed to the real
// client at each Get, and its outcome (why it failed, a refused certificate,
// a stop, a file too large) is taken back after it. Limits and the abort
// check are the real client's, set before it is wrapped.
class TReportingConnection : public TNetworkComponent {
public:
    TReportingConnection(std::unique_ptr<TNetworkComponent> Inner,
                         std::function<void(const TTransferReport&)> Report)
        : fInner(std::move(Inner)), fReport(std::move(Report)) {}

    int16_t LastErrorCode() const override { return fInner->LastErrorCode(); }
    void Disconnect() override { fInner->Disconnect(); }
    void SetResumeValidator(const std::string& URL, const std::string& Validator) override {
        fInner->SetResumeValidator(URL, Validator);
    }

    bool Get(const std::string& URL, TStream& AData) override {
        const int64_t resume = fResumeFrom;
        Prepare();
        const int64_t start = AData.Position();
        TTransferReport r;
        r.URL = URL;
        try {
            r.Success = fInner->Get(URL, AData);
        } catch (const std::exception& e) {
            r.Error = e.what();
            Finish(r, AData.Position() - start);
            throw;
        }
        // A file sent whole again instead of continued counts from its start.
        Finish(r, AData.Position() - (fInner->StartedOver() ? start - resume : start));
        return r.Success;
    }
    bool Get(const std::string& URL, std::string& OutPut) override {
        Prepare();
        TTransferReport r;
        r.URL = URL;
        r.Success = fInner->Get(URL, OutPut);
        Finish(r, int64_t(OutPut.size()));
        return r.Success;
    }

private:
    void Prepare() {
        fInner->SetCAFile(CAFile());
        fInner->SetResumeFrom(std::exchange(fResumeFrom, 0));
        // Events fire with this wrapper as sender, only while they are set.
        fInner->SetOnWorkBegin(
            OnWorkBegin()
                ? TEventWorkBegin([this](TNetworkComponent*, int64_t N) { DoWorkBegin(N); })
                : TEventWorkBegin());
        fInner->SetOnWork(OnWork()
                              ? TEventWork([this](TNetworkComponent*, int64_t N) { DoWork(N); })
                              : TEventWork());
        fInner->SetOnIdentity(OnIdentity());
    }
    void Finish(TTransferReport& R, int64_t Bytes) {
        fLastErrorText = fInner->LastErrorText();
        fCertificateRefused = fInner->CertificateRefused();
        fAborted = fInner->Aborted();
        fTooLarge = fInner->TooLarge();
        fKept = fInner->KeptBytes();
        fRetryable = fInner->Retryable();
        fStartedOver = fInner->StartedOver();
        fRetryAfterMs = fInner->RetryAfterMs();
        fStalled = fInner->Stalled();
        R.Code = fInner->LastErrorCode();
        R.Bytes = Bytes > 0 ? Bytes : 0;
        // A refused certificate is no silence from the server: it is named.
        if (!R.Success && R.Error.empty() && fCertificateRefused) R.Error = fLastErrorText;
        fReport(R);
    }

    std::unique_ptr<TNetworkComponent> fInner;
    std::function<void(const TTransferReport&)> fReport;
};

} // namespace

std::unique_ptr<TNetworkComponent> TMainWorker::Connect(const std::string& URL, int64_t MaxFileSize,
                                                        std::function<bool()> Abort,
                                                        TNetworkComponent** Client) const {
    auto client = CreateConnection(URL);
    if (Client) *Client = client.get();
    if (!client) return client;
    TTransferLimits limits = fContext.TransferLimits;
    if (MaxFileSize > 0) limits.MaxFileSize = MaxFileSize;
    client->SetLimits(limits);
    client->SetAbortCheck([this, Abort] { return Cancelled() || (Abort && Abort()); });
    if (!fContext.Hooks().OnTransfer) return client;
    auto wrapper =
        std::make_unique<TReportingConnection>(std::move(client), fContext.Hooks().OnTransfer);
    // Retries ask the wrapper for the bounds and the stop request.
    wrapper->SetLimits(limits);
    wrapper->SetAbortCheck(
        [this, Abort = std::move(Abort)] { return Cancelled() || (Abort && Abort()); });
    return wrapper;
}

THostList& TMainWorker::RootHosts() {
    if (!fRootHosts.Assigned() && fContext.LocalOptions)
        fRootHosts.Assign(fContext.LocalOptions->Main->RootUrls());
    return fRootHosts;
}

THostList& TMainWorker::FileHosts() {
    if (!fFileHosts.Assigned() && fContext.RemoteConfig)
        fFileHosts.Assign(fContext.RemoteConfig->FileURLs());
    return fFileHosts;
}

void TMainWorker::ShutDown() {
    if (fContext.Hooks().Shutdown) fContext.Hooks().Shutdown();
}

TModuleRunResult TMainWorker::RunModules() {
    TModuleRunResult result = mrrSuccess;
    for (size_t i = 0; i < fModuleClasses.size(); ++i) {
        if (Cancelled()) break;
        fModuleID = uint8_t(i + 1);
        fModule = fModuleClasses[i](*this);
        result = fModule->Run();
        if (result != mrrSuccess) break;
        fModule.reset();
    }
    fModule.reset();
    // A cancelled run ends like one whose window has gone: no report, no
    // attention asked for, whatever the module made of its broken transfer.
    if (Cancelled()) {
        fLastResult = mrrEmergBreak;
        return mrrEmergBreak;
    }
    fLastResult = result;

    switch (result) {
    case mrrSuccess:
    case mrrBreak:
        SetStatus(fContext.Language ? fContext.Language->LangPatchingComplete() : std::string());
        SignalUI(cSignalComplete, ueNone);
        break;
    case mrrError:
        SignalUI(cSignalFailed, ueNone);
        break;
    case mrrEmergBreak:
        break;
    }
    if (fContext.Hooks().FlashWindow) fContext.Hooks().FlashWindow();
    return result;
}

void TMainWorker::Execute() {
    fRunner = std::this_thread::get_id();
    // One run per game folder: a second patcher started meanwhile (a double
    // click, the tool beside the window) would otherwise take the first
    // one's queued downloads for leftovers and delete them.
    if (fGameLock.Acquire(fContext.AppFolder()) == TFolderLock::flHeld) {
        SetStatus(kFolderHeldText);
        SetFailure(kFolderHeldText);
        fLastResult = mrrError;
        SignalUI(cSignalFailed, ueNone);
        if (fContext.Hooks().FlashWindow) fContext.Hooks().FlashWindow();
        fFinished = true;
        return;
    }
    fHoldsLock = fGameLock.Locked();
    // A run killed while it saved the status file leaves the save's side file;
    // with the folder held, no other writer can be in the middle of one.
    if (fHoldsLock) TNBTClass::RemoveStaleSaves(fContext.StatusFilePath());
    std::string escaped;
    try {
        RunModules();
    } catch (const std::exception& e) {
        escaped = e.what();
        if (escaped.empty()) escaped = "unknown error";
    } catch (...) {
        escaped = "unknown error";
    }
    if (!escaped.empty()) {
        // An error escaping a module ends the run at once. The window still
        // hears of it: unlocked and told "failed", it offers what a failed
        // run offers instead of waiting for a signal that never comes. The
        // text is kept for the headless tool, and shown as the status.
        fModule.reset();
        {
            std::lock_guard lock(CriticalSection);
            fEscapedError = escaped;
        }
        fLastResult = mrrError;
        if (!Cancelled()) {
            SetFailure(escaped);
            SetStatus(escaped);
            SignalUI(cSignalUnlockUI, ueNone);
            SignalUI(cSignalFailed, ueNone);
            if (fContext.Hooks().FlashWindow) fContext.Hooks().FlashWindow();
        }
    }
    fHoldsLock = false;
    fGameLock.Release();
    fFinished = true;
}

} // namespace vesk
