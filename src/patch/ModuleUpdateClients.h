#pragma once
// Third step of a run: replace the game client and the further programs the
// server lists whenever their checksum differs from the announced one.
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"

#include <memory>
#include <string>

namespace vesk {

class TStorageManager;

class TModuleUpdateClients : public TModule {
public:
    explicit TModuleUpdateClients(TMainWorker& Worker);
    ~TModuleUpdateClients() override;
    // mrrSuccess: every program up to date or updated; mrrError: an update
    // failed (later programs are not tried).
    TModuleRunResult Run() override;

    // True when this program's update failed.
    bool UpdateClient(const std::string& FileName, const std::string& Sum, const std::string& Path);

private:
    std::unique_ptr<THostFetch> fFetch;
    std::unique_ptr<TStorageManager> fStorageManager;
};

} // namespace vesk
