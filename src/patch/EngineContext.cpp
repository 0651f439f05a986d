#include "patch/EngineContext.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "config/RemoteOptions.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"
#include "platform/Paths.h"

namespace vesk {

TEngineContext::TEngineContext(TConfStream* AConfStream, TEngineHooks Hooks, std::string AppFolder)
    : ConfStream(AConfStream), fHooks(std::move(Hooks)),
      fAppFolder(AppFolder.empty() ? vesk::AppDir() : std::move(AppFolder)) {
    ConfigParser = std::make_unique<TModularEngine>();
    GUIEventManager = std::make_unique<TUIEventManager>();
    Language = std::make_unique<TLanguage>(ConfStream);
    EventList = std::make_unique<TThreadQueueList>();
    EventThread = std::make_unique<TEventThread>(*EventList, fHooks.RunOnMainThread);
    if (fHooks.StartEventThread) EventThread->Start();
}

TEngineContext::~TEngineContext() {
    // The delivery thread first, so no handler runs while the rest goes; then
    // the patching run, which still uses the options, texts and store.
    EventThread.reset();
    MainWorker.reset();
    EventList.reset();
    LocalOptions.reset();
    Database.reset();
    GUIEventManager.reset();
    Language.reset();
    ConfigParser.reset();
    RemoteConfig.reset();
}

std::string TEngineContext::StatusFilePath() const {
    const std::string name = LocalOptions ? LocalOptions->Main->StatusFile() : std::string();
    return JoinPath(fAppFolder, ToDiskPath(name));
}

TUISignalSender TEngineContext::Signals() const {
    if (!EventList || !GUIEventManager) return {};
    return TUISignalSender(*EventList, *GUIEventManager);
}

bool TEngineContext::InitConfig(TStream& Data) {
    if (!ConfigParser->LoadFromStream(Data)) return false;
    LocalOptions = std::make_unique<TEmbedOptions>(*ConfigParser, fAppFolder);

    const std::string status = StatusFilePath();
    // A status file of the earlier layout is not deleted first: the store's
    // first write replaces it in one step, so a crash in between cannot lose
    // the number it holds.
    uint32_t legacyID = 0;
    const bool legacy = ReadLegacyPatchID(status, legacyID);

    const std::string dir = ExtractFileDir(status);
    if (!dir.empty()) ForceDirectories(dir);

    Database = std::make_unique<TDatabase>(status);
    MainWorker = std::make_unique<TMainWorker>(*this);
    if (legacy) MainWorker->SetPatchID(legacyID);
    return true;
}

} // namespace vesk
