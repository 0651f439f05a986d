#include "patch/HTTPClientComponent.h"

#include "patch/TransferHandle.h"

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
    fGather.Start(
        AData, [this](int64_t n) { BytesRead(n); }, fLimits.MaxFileSize,
        [this] { return AbortRequested(); });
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
    // The library's defaults, stated: a server proves who it is, or nothing
    // is fetched from it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!fCAFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, fCAFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    const CURLcode res = curl_easy_perform(c);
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
    fTooLarge = fGather.TooLarge() || res == CURLE_FILESIZE_EXCEEDED;
    if (fAborted) fLastErrorText = "stopped";
    if (res == CURLE_OPERATION_TIMEDOUT && fErrorBuffer[0] == '\0')
        fLastErrorText = "the server sends too slowly or not at all";
    // What arrived before the end, a premature one too, still reaches AData.
    fGather.Finish();
    // A body cut short of its announced length ends in an error code here.
    return res == CURLE_OK && !fGather.WriteFailed() && code == 200;
}

size_t THTTPClientComponent::OnHeader(char* Data, size_t Size, size_t Count, void* Self) {
    auto* me = static_cast<THTTPClientComponent*>(Self);
    const size_t n = Size * Count;
    me->fHeadBytes += static_cast<int64_t>(n);
    // The head is reported as one read once it is complete (its blank line),
    // when the announced length is known.
    const bool endOfHead =
        (n == 2 && Data[0] == '\r' && Data[1] == '\n') || (n == 1 && Data[0] == '\n');
    if (!endOfHead) return n;
    const int64_t head = std::exchange(me->fHeadBytes, 0);
    return GuardCallback(me->fGather.Error(), [&] { me->BytesRead(head); }) ? n : 0;
}

size_t THTTPClientComponent::OnBody(char* Data, size_t Size, size_t Count, void* Self) {
    return static_cast<THTTPClientComponent*>(Self)->fGather.Take(Data, Size * Count);
}

int THTTPClientComponent::OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<THTTPClientComponent*>(Self)->fGather.Progress();
}

void THTTPClientComponent::BytesRead(int64_t n) {
    if (TotalSize == 0) {
        curl_off_t length = -1;
        curl_easy_getinfo(HTTP->Get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        TotalSize = length > 0 ? length : 0;
        DoWorkBegin(TotalSize);
    }
    CurrentBytes += n;
    DoWork(CurrentBytes);
}

} // namespace vesk
