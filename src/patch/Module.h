#pragma once
// Base of the steps of a patching run. A module is created for one run, runs
// once on the worker's thread and is destroyed by the worker; whatever it
// needs during Run (its download client) it creates and frees inside Run.
#include "patch/ModuleConst.h"

namespace vesk {

class TMainWorker;

class TModule {
public:
    explicit TModule(TMainWorker& Worker) : fWorker(Worker) {}
    virtual ~TModule() = default;
    TModule(const TModule&) = delete;
    TModule& operator=(const TModule&) = delete;

    virtual TModuleRunResult Run() = 0;

protected:
    TMainWorker& fWorker;
};

} // namespace vesk
