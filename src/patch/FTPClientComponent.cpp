#include "patch/FTPClientComponent.h"

#include "patch/TransferHandle.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace vesk {

TFTPClientComponent::TFTPClientComponent() : FTP(std::make_unique<TTransferHandle>()) {}

TFTPClientComponent::~TFTPClientComponent() = default;

bool TFTPClientComponent::Get(const std::string&, std::string&) {
    return false;
}

void TFTPClientComponent::ParseURL(const std::string& URL) {
    std::string s = URL;
    if (s.size() >= 6 && SameTextAZ(s.substr(0, 6), "ftp://")) s.erase(0, 6);

    // User information ends at an "@" before the path: an "@" in a folder
    // or file name is part of that name.
    const size_t at = s.substr(0, s.find('/')).find('@');
    if (at != std::string::npos) {
        const std::string user = s.substr(0, at);
        s.erase(0, at + 1);
        const size_t colon = user.find(':');
        fName = user.substr(0, colon);
        fPass = colon == std::string::npos ? std::string() : user.substr(colon + 1);
    } else {
        fName = "Anonymous";
        fPass.clear();
    }

    // Only a colon before the path separates a port: a colon inside a file
    // name must not cut the host short.
    const size_t slash = s.find('/');
    const std::string hostPort = s.substr(0, slash);
    const size_t colon = hostPort.find(':');
    fHost = hostPort.substr(0, colon);
    fPort = colon == std::string::npos ? std::string() : hostPort.substr(colon + 1);
    if (fPort.empty()) fPort = "21";

    fDir = "/";
    if (slash != std::string::npos) {
        const std::string path = s.substr(slash + 1);
        const size_t last = path.rfind('/');
        if (last != std::string::npos) fDir += path.substr(0, last);
    }
}

namespace {

bool HasControl(const std::string& Text) {
    for (unsigned char ch : Text)
        if (ch < 0x20 || ch == 0x7F) return true;
    return false;
}

bool ValidPort(const std::string& Port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(Port.data(), Port.data() + Port.size(), value);
    return ec == std::errc() && end == Port.data() + Port.size() && value >= 1 && value <= 65535;
}

// The name as the server knows it: escapes decoded once, as the library does
// with the address; control characters would end the command line early.
bool DecodeName(CURL* c, const std::string& Name, std::string& Out) {
    int len = 0;
    char* raw = curl_easy_unescape(c, Name.data(), static_cast<int>(Name.size()), &len);
    if (!raw) return false;
    Out.assign(raw, static_cast<size_t>(len));
    curl_free(raw);
    return !Out.empty() && !HasControl(Out);
}

} // namespace

bool TFTPClientComponent::Get(const std::string& URL, TStream& AData) {
    CurrentBytes = 0;
    TotalSize = 0;
    fSizeKnown = false;
    fLastErrorCode = 0;
    fLastErrorText.clear();
    fAborted = false;
    fTooLarge = false;
    fStalled = false;
    fRetryable = false;
    fRetryAfterMs = -1;
    const int64_t offset = std::max<int64_t>(0, std::exchange(fResumeFrom, 0));
    fOffset = offset;
    fURL = URL;
    fIdentityTold = fNotSameFile = false;
    fModified.clear();
    fKept = offset;
    CurrentBytes = offset;
    DoWork(offset);

    ParseURL(URL);
    const std::string fileName = URLFileName(URL);
    CURL* c = FTP->Get();
    std::string serverName;
    if (fHost.empty() || !ValidPort(fPort) || HasControl(fName) || HasControl(fPass) ||
        !DecodeName(c, fileName, serverName))
        return false;

    // "%2F" starts the path at the server's root, so that the single change
    // of folder goes to fDir itself rather than below the login folder.
    std::string address = "ftp://" + fHost + ":" + fPort + "/%2F";
    if (fDir.size() > 1) address += EscapeAddressBytes(fDir.substr(1), false) + "/";
    address += EscapeAddressBytes(fileName, false);

    FTP->Restart(fLimits);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_USERNAME, fName.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, fPass.c_str());
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
    // The size is asked once, by us, and a refusal ends the transfer before
    // the retrieval; the library is told not to ask again.
    const std::string sizeCommand = "SIZE " + serverName;
    curl_slist* pre = curl_slist_append(nullptr, sizeCommand.c_str());
    // The file's time too, where the server tells it (a server without MDTM
    // is no failure: "*"): with the size it tells a file changed since its
    // kept bytes were received.
    const std::string timeCommand = "*MDTM " + serverName;
    pre = curl_slist_append(pre, timeCommand.c_str());
    curl_easy_setopt(c, CURLOPT_PREQUOTE, pre);
    // A resumed retrieval is the exception: the library sends REST only after
    // a size query of its own.
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, offset > 0 ? 0L : 1L);
    // Each Get logs in and out: the connection closes with QUIT afterwards.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TFTPClientComponent::OnReply);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TFTPClientComponent::OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TFTPClientComponent::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // REST before the retrieval: the server sends what follows the kept bytes.
    if (offset > 0) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
    fGather.Start(
        AData,
        [this](int64_t n) {
            CurrentBytes += n;
            DoWork(CurrentBytes);
        },
        fLimits.MaxFileSize, [this] { return AbortRequested(); }, fLimits.StallSeconds);

    const CURLcode res = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_PREQUOTE, nullptr);
    curl_slist_free_all(pre);
    fGather.Finish();
    // Nothing came after the kept bytes (the file was complete already): they
    // are still to be checked against the file's size and time.
    if (res == CURLE_OK && offset > 0 && !fIdentityTold && fSizeKnown) TellIdentity();
    fAborted = fGather.Aborted();
    fTooLarge = fTooLarge || fGather.TooLarge();
    fStalled = fGather.Stalled();
    if (fAborted) fLastErrorText = "stopped";
    if (res == CURLE_OPERATION_TIMEDOUT)
        fLastErrorText = "the server sends too slowly or not at all";
    if (fStalled)
        fLastErrorText =
            "no data from the server for " + std::to_string(fLimits.StallSeconds) + " seconds";
    // Every byte written is the file's: the kept ones and what followed.
    fKept = CurrentBytes;
    // A data connection that closed early leaves fewer bytes than announced.
    if (fNotSameFile) {
        fKept = 0;
        fLastErrorText = "the file changed on the server since its kept bytes came";
    }
    const bool ok = res == CURLE_OK && !fGather.WriteFailed() && !fNotSameFile && fSizeKnown &&
                    CurrentBytes == TotalSize;
    if (!ok && !fAborted && !fTooLarge && !fGather.WriteFailed()) {
        // Kept bytes beyond the file's size cannot belong to it.
        if (fSizeKnown && offset > TotalSize) fKept = 0;
        const int code = fLastErrorCode;
        const bool passing =
            code == 421 || code == 425 || code == 426 || code == 450 || code == 451;
        const bool cut = res == CURLE_PARTIAL_FILE || res == CURLE_RECV_ERROR ||
                         res == CURLE_SEND_ERROR || res == CURLE_OPERATION_TIMEDOUT ||
                         res == CURLE_BAD_DOWNLOAD_RESUME || fStalled ||
                         (res == CURLE_OK && fSizeKnown && CurrentBytes < TotalSize);
        fRetryable = passing || cut || fNotSameFile;
    }
    return ok;
}

size_t TFTPClientComponent::OnReply(char* Data, size_t Size, size_t Count, void* Self) {
    auto* me = static_cast<TFTPClientComponent*>(Self);
    const size_t n = Size * Count;
    std::string_view line(Data, n);
    // The last reply code, the logout's "221" left out: it tells how the
    // transfer itself ended.
    int code = 0;
    if (line.size() >= 4 && line[3] == ' ' &&
        std::from_chars(line.data(), line.data() + 3, code).ptr == line.data() + 3 && code != 221)
        me->fLastErrorCode = static_cast<int16_t>(code);
    if (line.substr(0, 4) != "213 ") return n;
    if (me->fSizeKnown) {
        // After the size, a time of 14 digits (and maybe a fraction) answers
        // the MDTM query; no file has a size of that many digits.
        std::string_view t = line.substr(4);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
            t.remove_suffix(1);
        const size_t digits = std::min(t.find_first_not_of("0123456789"), t.size());
        if (digits == 14 && me->fModified.empty()) me->fModified = std::string(t);
        return n;
    }
    // The first "213 " reply of the session answers our size query.
    line.remove_prefix(4);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    int64_t size = -1;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
    if (ec != std::errc() || end != line.data() + line.size() || size < 0) return 0;
    me->TotalSize = size;
    me->fSizeKnown = true;
    // A file larger than the bound is not retrieved at all.
    if (me->fLimits.MaxFileSize > 0 && size > me->fLimits.MaxFileSize) {
        me->fTooLarge = true;
        return 0;
    }
    return GuardCallback(me->fGather.Error(), [&] { me->DoWorkBegin(size); }) ? n : 0;
}

size_t TFTPClientComponent::OnData(char* Data, size_t Size, size_t Count, void* Self) {
    auto* me = static_cast<TFTPClientComponent*>(Self);
    if (!me->fIdentityTold) {
        bool same = true;
        if (!GuardCallback(me->fGather.Error(), [&] { same = me->TellIdentity(); }) || !same)
            return 0;
    }
    return me->fGather.Take(Data, Size * Count);
}

bool TFTPClientComponent::TellIdentity() {
    fIdentityTold = true;
    TFileIdentity id;
    id.URL = fURL;
    id.FileAnswer = true;
    id.Offset = fOffset;
    id.Size = fSizeKnown ? TotalSize : 0;
    id.Validator = fModified;
    if (DoIdentity(id)) return true;
    fNotSameFile = true;
    return false;
}

int TFTPClientComponent::OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TFTPClientComponent*>(Self)->fGather.Progress();
}

} // namespace vesk
