#pragma once
// Download client for "file://" addresses: copies a local file in blocks of
// 61440 bytes, with one progress event per block.
#include "patch/NetworkComponent.h"

namespace vesk {

class TFileClientComponent : public TNetworkComponent {
public:
    static constexpr size_t kBlockSize = 61440;

    int16_t LastErrorCode() const override { return 0; }

    // URL must start with "file://"; the rest is the path. A missing file, one
    // that cannot be read, or a failed write give false.
    bool Get(const std::string& URL, TStream& AData) override;
    // The same, the bytes returned as they are.
    bool Get(const std::string& URL, std::string& OutPut) override;
};

} // namespace vesk
