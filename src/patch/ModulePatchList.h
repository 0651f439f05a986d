#pragma once
// Fourth step of a run: fetch the patch list from beside the remote
// configuration and hand the parsed list to the worker.
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"

#include <memory>

namespace vesk {

// Shown when the fetched list is an HTML page or binary data.
inline constexpr const char* cPatchListParsingError = "Patch list parsing error.";

class TModulePatchList : public TModule {
public:
    using TModule::TModule;
    // mrrSuccess: list loaded; mrrError: not reachable, or not a patch list.
    TModuleRunResult Run() override;

private:
    std::unique_ptr<THostFetch> fFetch;
};

} // namespace vesk
