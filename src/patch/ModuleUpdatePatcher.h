#pragma once
// Second step of a run: when the server announces another checksum for the
// patcher, download the new one, extract it as "tmp.exe" beside the patcher,
// check it and hand over to it (it copies itself over the patcher).
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

class TStorageManager;

// The status once the new patcher has been started: it replaces this one
// and starts the player's run again.
inline constexpr const char* cPatcherRestartingText = "Patcher updated, restarting...";
// The argument after the copy mode's name (and after "@ucu") that asks the
// new patcher to carry on with the player's run once it is in place. A
// patcher updated on an operator's behalf (the tool's --patcher) is only
// put in place.
inline constexpr const char* cRestartSwitch = "restart";

class TModuleUpdatePatcher : public TModule {
public:
    explicit TModuleUpdatePatcher(TMainWorker& Worker);
    ~TModuleUpdatePatcher() override;
    // mrrSuccess: nothing to do; mrrError: download, extraction or check
    // failed, or the new patcher could not be started; mrrEmergBreak: the
    // new patcher has been started and the window asked to close.
    TModuleRunResult Run() override;

    // The patcher whose checksum is compared and which is replaced: the
    // context's PatcherExecutable, or the running program.
    std::string PatcherExecutable() const;

private:
    std::unique_ptr<THostFetch> fFetch;
    std::unique_ptr<TStorageManager> fStorageManager;
};

// The download events both update modules use: "progress" signals only.
void UpdateWorkBegin(TMainWorker& Worker, int64_t AWorkCountMax);
void UpdateWork(TMainWorker& Worker, int64_t AWorkCount);

// 65599-hash of a name, taken over its characters from the last to the first.
uint32_t NameHash65599(const std::string& Name);
// The temporary download name of an executable: first character, "_", the
// name's hash in upper-case hex (at least four digits), ".tmp".
std::string UpdateTempName(const std::string& Name);
// The checksum text of a file: eight hex digits, "00000000" when unreadable.
std::string FileSumText(const std::string& Path);
// Lets the owner (and its group and others where they may read) run a file.
void MakeExecutable(const std::string& Path);

} // namespace vesk
