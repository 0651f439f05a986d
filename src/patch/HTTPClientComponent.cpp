#include "patch/HTTPClientComponent.h"

#include "patch/TransferHandle.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

namespace vesk {

THTTPClientComponent::THTTPClientComponent() : HTTP(std::make_unique<TTransferHandle>()) {}

THTTPClientComponent::~THTTPClientComponent() = default;

bool THTTPClientComponent::Get(const std::string&, std::string&) {
    return false;
}

bool THTTPClientComponent::Get(const std::string& URL, TStream& AData) {
    TotalSize = 0;
    CurrentBytes = 0;
    fHeadBytes = 0;
    fLastErrorCode = 0;
    fBegun = false;
    fStatus = 0;
    fBodyBytes = 0;
    fRangeFirst = fRangeTotal = -1;
    fRangeBad = false;
    fRestarted = false;
    fStartedOver = false;
    fContinued = false;
    fResumeOffset = std::exchange(fResumeFrom, 0);
    if (fResumeOffset < 0) fResumeOffset = 0;
    fRetryable = false;
    fRetryAfterMs = -1;
    fStalled = false;
    fKept = fResumeOffset;
    fData = &AData;
    fGather.Start(
        AData, [this](int64_t n) { BytesRead(n); }, fLimits.MaxFileSize,
        [this] { return AbortRequested(); }, fLimits.StallSeconds);
    fLastErrorText.clear();
    fCertificateRefused = false;
    fAborted = false;
    fTooLarge = false;
    fErrorBuffer[0] = '\0';

    CURL* c = HTTP->Get();
    HTTP->Restart(fLimits);
    const std::string address = EscapeAddressBytes(URL, true);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Vesk Patcher");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &THTTPClientComponent::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &THTTPClientComponent::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &THTTPClientComponent::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fErrorBuffer);
    // Our own Range request: the answer's Content-Range is checked here, and
    // a server that sends the whole file instead is taken as it is.
    const std::string range = std::to_string(fResumeOffset) + "-";
    if (fResumeOffset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    // If-Range with what identified the file before: a file changed since is
    // sent whole, and old and new bytes never mix.
    if (fResumeOffset == 0 || URL != fValidatorURL) fValidator.clear();
    fValidatorURL = URL;
    const std::string ifRange = "If-Range: " + fValidator;
    curl_slist* extra = nullptr;
    if (fResumeOffset > 0 && !fValidator.empty())
        extra = curl_slist_append(nullptr, ifRange.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
    // The library's defaults, stated: a server proves who it is, or nothing
    // is fetched from it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!fCAFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, fCAFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    const CURLcode res = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(extra);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    fLastErrorCode = static_cast<int16_t>(code);
    if (res != CURLE_OK) {
        fLastErrorText = fErrorBuffer[0] ? fErrorBuffer : curl_easy_strerror(res);
        // Refused by us (untrusted, expired, another host's) or unusable
        // authorities: either way the server could not prove who it is.
        fCertificateRefused =
            res == CURLE_PEER_FAILED_VERIFICATION || res == CURLE_SSL_CACERT_BADFILE;
        if (fCertificateRefused) fLastErrorText = "certificate refused: " + fLastErrorText;
    }
    fAborted = fGather.Aborted();
    fStalled = fGather.Stalled();
    fTooLarge = fGather.TooLarge() || res == CURLE_FILESIZE_EXCEEDED;
    if (fAborted) fLastErrorText = "stopped";
    if (fStalled)
        fLastErrorText =
            "no data from the server for " + std::to_string(fLimits.StallSeconds) + " seconds";
    if (res == CURLE_OPERATION_TIMEDOUT && fErrorBuffer[0] == '\0')
        fLastErrorText = "the server sends too slowly or not at all";
    // Kept bytes the file no longer has room for: it changed, start over.
    if (fResumeOffset > 0 && code == 416) fRangeBad = true;
    if (fRangeBad) fLastErrorText = "the server's answer does not continue the file";
    // What arrived before the end, a premature one too, still reaches AData.
    fData = nullptr;
    fGather.Finish();
    const bool fileAnswer = code == 200 || (code == 206 && fContinued);
    if (fileAnswer)
        fKept = (fContinued ? fResumeOffset : 0) + fBodyBytes;
    else if (fRestarted || fRangeBad)
        fKept = 0;
    const bool ok = res == CURLE_OK && !fGather.WriteFailed() && fileAnswer;
    if (!ok && !fAborted && !fTooLarge && !fCertificateRefused && !fGather.WriteFailed()) {
        const bool passing =
            code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
        const bool cut = res == CURLE_PARTIAL_FILE || res == CURLE_RECV_ERROR ||
                         res == CURLE_SEND_ERROR || res == CURLE_GOT_NOTHING ||
                         res == CURLE_OPERATION_TIMEDOUT || fStalled;
        fRetryable = passing || fRangeBad || (cut && (code == 0 || fileAnswer));
    }
    // A body cut short of its announced length ends in an error code here.
    return ok;
}

size_t THTTPClientComponent::OnHeader(char* Data, size_t Size, size_t Count, void* Self) {
    auto* me = static_cast<THTTPClientComponent*>(Self);
    const size_t n = Size * Count;
    me->fHeadBytes += static_cast<int64_t>(n);
    // The head is reported as one read once it is complete (its blank line),
    // when the announced length is known.
    const bool endOfHead =
        (n == 2 && Data[0] == '\r' && Data[1] == '\n') || (n == 1 && Data[0] == '\n');
    if (!endOfHead) {
        me->HeadLine(std::string(Data, n));
        return n;
    }
    // An interim answer (100 Continue) is followed by the real one.
    if (me->fStatus >= 100 && me->fStatus < 200) return n;
    if (me->fResumeOffset > 0 && !me->EndOfResumedHead()) return 0;
    // Whoever keeps the bytes learns what they are before the first arrives.
    TFileIdentity id;
    id.URL = me->fValidatorURL;
    id.FileAnswer = me->fStatus == 200 || me->fContinued;
    id.Offset = me->fContinued ? me->fResumeOffset : 0;
    id.Size = me->fContinued ? std::max<int64_t>(me->fRangeTotal, 0) : me->fAnswerLength;
    id.Validator = me->fAnswerValidator;
    bool same = true;
    if (!GuardCallback(me->fGather.Error(), [&] { same = me->DoIdentity(id); })) return 0;
    if (!same && id.FileAnswer) {
        me->fRangeBad = true;
        return 0;
    }
    int64_t head = std::exchange(me->fHeadBytes, 0);
    if (me->fContinued) {
        // Progress goes on from the kept bytes.
        me->CurrentBytes = me->fResumeOffset;
        head = 0;
        me->TotalSize = me->fRangeTotal > 0 ? me->fRangeTotal : 0;
        if (me->TotalSize > 0) {
            me->fBegun = true;
            if (!GuardCallback(me->fGather.Error(), [&] { me->DoWorkBegin(me->TotalSize); }))
                return 0;
        }
    }
    return GuardCallback(me->fGather.Error(), [&] { me->BytesRead(head); }) ? n : 0;
}

void THTTPClientComponent::HeadLine(const std::string& Line) {
    if (Line.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = Line.find(' ');
        fStatus = sp == std::string::npos ? 0 : std::atoi(Line.c_str() + sp + 1);
        fRangeFirst = fRangeTotal = -1;
        fAnswerLength = 0;
        fAnswerValidator.clear();
        return;
    }
    const size_t colon = Line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = Line.substr(0, colon), value = Line.substr(colon + 1);
    if (SameTextAZ(name, "Content-Range")) {
        int64_t first = 0, last = 0, total = 0;
        if (ParseContentRange(value, first, last, total)) {
            fRangeFirst = first;
            fRangeTotal = total;
        }
    } else if (SameTextAZ(name, "ETag") || SameTextAZ(name, "Last-Modified")) {
        // A strong ETag is preferred; a weak one cannot guard a range.
        std::string v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        const bool etag = SameTextAZ(name, "ETag");
        if (!v.empty() && v.compare(0, 2, "W/") != 0 && (etag || fAnswerValidator.empty()))
            fAnswerValidator = v;
        if (fStatus == 200 && !v.empty() && v.compare(0, 2, "W/") != 0 &&
            (etag || fValidator.empty()))
            fValidator = v;
    } else if (SameTextAZ(name, "Content-Length")) {
        int64_t length = 0;
        std::string v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.erase(0, 1);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec == std::errc() && length >= 0) fAnswerLength = length;
        (void)end;
    } else if (SameTextAZ(name, "Retry-After")) {
        fRetryAfterMs = ParseRetryAfter(value, int64_t(std::time(nullptr)));
    }
}

bool THTTPClientComponent::EndOfResumedHead() {
    if (fStatus == 206) {
        // Only an answer that starts right after the kept bytes continues
        // the file; anything else would mix two files' bytes.
        if (fRangeFirst != fResumeOffset) {
            fRangeBad = true;
            return false;
        }
        fContinued = true;
        return true;
    }
    if (fStatus == 200) {
        // The whole file again: what the stream holds of it goes first.
        fRestarted = true;
        fStartedOver = true;
        const int64_t start = fData->Position() - fResumeOffset;
        fData->Seek(start, soBeginning);
        fData->SetSize(start);
    }
    return true;
}

size_t THTTPClientComponent::OnBody(char* Data, size_t Size, size_t Count, void* Self) {
    auto* me = static_cast<THTTPClientComponent*>(Self);
    const size_t taken = me->fGather.Take(Data, Size * Count);
    if (taken == Size * Count) me->fBodyBytes += static_cast<int64_t>(taken);
    return taken;
}

int THTTPClientComponent::OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<THTTPClientComponent*>(Self)->fGather.Progress();
}

void THTTPClientComponent::BytesRead(int64_t n) {
    // A second of silence: the count as it stands, once the head is in.
    if (n == 0) {
        if (fBegun) DoWork(CurrentBytes);
        return;
    }
    // Unknown length: the start is told again (with 0) on every read.
    if (!fBegun || TotalSize == 0) {
        fBegun = true;
        curl_off_t length = -1;
        curl_easy_getinfo(HTTP->Get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        TotalSize = length > 0 ? length : 0;
        DoWorkBegin(TotalSize);
    }
    CurrentBytes += n;
    DoWork(CurrentBytes);
}

} // namespace vesk
