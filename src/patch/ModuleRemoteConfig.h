#pragma once
// First step of a run: fetch the server's remote configuration, hand it to
// the engine and let the server refuse patching or let the game start at once.
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"

#include <memory>

namespace vesk {

class TModuleRemoteConfig : public TModule {
public:
    using TModule::TModule;
    // mrrSuccess: loaded, go on; mrrError: not fetched, or refused by the
    // server (allow false); mrrBreak: Force_Start, finish at once.
    TModuleRunResult Run() override;

private:
    std::unique_ptr<THostFetch> fFetch;
};

} // namespace vesk
