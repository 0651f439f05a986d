#include "patch/TransferHandle.h"

#include "platform/Errors.h"

#include <mutex>

namespace vesk {

namespace {
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EVeskError("Cannot initialise the network library");
    });
}
} // namespace

TTransferHandle::TTransferHandle() {
    GlobalInit();
    fHandle = curl_easy_init();
    if (!fHandle) throw EVeskError("Cannot create a network transfer handle");
}

TTransferHandle::~TTransferHandle() {
    curl_easy_cleanup(fHandle);
}

void TTransferHandle::Restart() {
    curl_easy_reset(fHandle);
    // Several clients may run on several threads: no signals for timeouts.
    curl_easy_setopt(fHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(fHandle, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
    curl_easy_setopt(fHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(fHandle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(fHandle, CURLOPT_SERVER_RESPONSE_TIMEOUT, kStallSeconds);
    // Larger reads mean fewer callbacks and stream writes per megabyte.
    curl_easy_setopt(fHandle, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

std::string EscapeAddressBytes(const std::string& Text, bool KeepQuery) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(Text.size());
    for (unsigned char c : Text) {
        bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' ||
                      c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
        if (!KeepQuery && (c == '?' || c == '#' || c == ';')) escape = true;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace vesk
