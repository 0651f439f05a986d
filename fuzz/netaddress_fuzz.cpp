// Address helpers of the download clients: encoding, file names and the FTP
// address split must hold their shape for any input.
#include "patch/FTPClientComponent.h"
#include "patch/NetworkComponent.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
// Only upper-case digits count, so every escape URLEncode writes must use upper-case hex.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
void Check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    const std::string enc = vesk::URLEncode(in);
    for (size_t i = 0; i < enc.size(); ++i) {
        const char c = enc[i];
        if (c == '%') {
            // An escape needs both of its digits inside the string, so a trailing "%" or "%4"
            // fails here.
            Check(i + 2 < enc.size());
            Check(IsHex(enc[i + 1]) && IsHex(enc[i + 2]));
            // Skips the two digits so they are not tested against the plain-character set.
            i += 2;
        } else {
            Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '/' || c == '_');
        }
    }

    const std::string name = vesk::URLFileName(in);
    Check(name.find('/') == std::string::npos);
    // The name must be a tail of the input and no longer than it; for an empty input only an empty
    // name passes.
    Check(name.size() <= in.size() && in.compare(in.size() - name.size(), name.size(), name) == 0);

    // One static client parses every input, so whatever an earlier input left behind must not
    // break these checks.
    static vesk::TFTPClientComponent ftp;
    ftp.ParseURL(in);
    // Any input, even an empty one, must give a directory starting with "/", a host with no "/" or
    // ":", and a non-empty port.
    Check(!ftp.Dir().empty() && ftp.Dir()[0] == '/');
    Check(ftp.Host().find('/') == std::string::npos && ftp.Host().find(':') == std::string::npos);
    Check(!ftp.Port().empty() && ftp.Port().find('/') == std::string::npos);
    return 0;
}
