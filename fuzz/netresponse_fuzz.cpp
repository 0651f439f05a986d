// Header values a server sends back when a download is retried or resumed:
// whatever arrives, Content-Range either parses into a range that continues
// inside the file or is refused, and Retry-After is a wait of zero or more
// milliseconds or "none"; the record of a download kept from an earlier run
// either reads whole (and writes back as the same text) or is refused.
#include "patch/DownloadStore.h"
#include "patch/NetworkComponent.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    int64_t first = -7, last = -7, total = -7;
    if (vesk::ParseContentRange(in, first, last, total)) {
        Check(first >= 0 && last >= first);
        Check(total == -1 || total > last);
    }

    // A fixed "now" keeps runs repeatable; dates before it mean no wait.
    const int64_t wait = vesk::ParseRetryAfter(in, 1'700'000'000);
    Check(wait == -1 || wait >= 0);

    vesk::TPartialRecord record;
    if (vesk::DecodePartialRecord(in, record)) {
        Check(!record.Name.empty() && record.Size >= 0);
        Check(vesk::EncodePartialRecord(record) == in);
    }
    return 0;
}
