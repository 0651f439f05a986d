#pragma once
// Module results and the module table: which steps a patching run takes, in
// which order.
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk {

enum TModuleRunResult : uint8_t {
    mrrSuccess = 0,    // go on with the next module
    mrrError = 1,      // the run ends as failed
    mrrBreak = 2,      // the run ends early as complete
    mrrEmergBreak = 3, // the process is going away: no report at all
};

const char* ModuleRunResultName(TModuleRunResult R);

class TModule;
class TMainWorker;

// Makes a new module of one class for a run of Worker.
using TModuleClass = std::unique_ptr<TModule> (*)(TMainWorker& Worker);

template <class M> std::unique_ptr<TModule> NewModule(TMainWorker& Worker) {
    return std::make_unique<M>(Worker);
}

// The modules of a run in their order; position 1 runs first.
const std::vector<TModuleClass>& ModuleClasses();

} // namespace vesk
