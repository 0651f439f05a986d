#pragma once
// Helpers of the download clients' tests: a recorder of a transfer's
// progress events and a stream that fills up like a full disk.
#include "patch/NetworkComponent.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <cstdint>
#include <vector>

namespace vesktest {

// What one Get reported through its events.
struct Recorder {
    std::vector<int64_t> begins, works;
    void Attach(vesk::TNetworkComponent& c) {
        c.SetOnWorkBegin([this](vesk::TNetworkComponent*, int64_t n) { begins.push_back(n); });
        c.SetOnWork([this](vesk::TNetworkComponent*, int64_t n) { works.push_back(n); });
    }
    void Clear() { begins.clear(), works.clear(); }
};

// A stream that takes only 4 KiB, then fails every write like a full disk.
class FullStream : public vesk::TMemoryStream {
public:
    size_t Write(const void* Buffer, size_t Count) override {
        if (Size() + static_cast<int64_t>(Count) > 4096) throw vesk::EWriteError("disk full");
        return vesk::TMemoryStream::Write(Buffer, Count);
    }
};

} // namespace vesktest
