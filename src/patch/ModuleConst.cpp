#include "patch/ModuleConst.h"

#include "patch/Module.h"
#include "patch/ModulePatch.h"
#include "patch/ModulePatchList.h"
#include "patch/ModuleRemoteConfig.h"
#include "patch/ModuleUpdateClients.h"
#include "patch/ModuleUpdatePatcher.h"

namespace vesk {

const char* ModuleRunResultName(TModuleRunResult R) {
    switch (R) {
    case mrrSuccess:
        return "success";
    case mrrError:
        return "error";
    case mrrBreak:
        return "break";
    case mrrEmergBreak:
        return "emergency break";
    }
    return "unknown";
}

const std::vector<TModuleClass>& ModuleClasses() {
    // One line per module, in the order of a run; a position is the
    // module's fModuleID.
    static const std::vector<TModuleClass> table = {
        &NewModule<TModuleRemoteConfig>,  // 1: remote configuration
        &NewModule<TModuleUpdatePatcher>, // 2: self-update
        &NewModule<TModuleUpdateClients>, // 3: client update
        &NewModule<TModulePatchList>,     // 4: patch list
        &NewModule<TModulePatch>,         // 5: patching
    };
    return table;
}

} // namespace vesk
