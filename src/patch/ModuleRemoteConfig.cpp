#include "patch/ModuleRemoteConfig.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/UpdateSignature.h"

namespace vesk {

TModuleRunResult TModuleRemoteConfig::Run() {
    TEngineContext& ctx = fWorker.Context();
    TModuleRunResult result = mrrSuccess;
    TMemoryStream data;
    const std::string root = ctx.LocalOptions->Main->RootUrl();
    // Held in memory whole: bounded, so a huge file cannot exhaust it.
    const int64_t bound = ctx.TransferLimits.MaxInMemorySize;
    TNetworkComponent* client = nullptr;
    fConnection = fWorker.Connect(root, bound, {}, &client);
    fWorker.SetStatus(ctx.Language->LangGettingInfo());

    const std::string name = ctx.LocalOptions->Main->RemoteConfigFile();
    const std::string url = root + URLEncode(name);
    TSignedGet fetch(ctx);
    // An address of no known scheme has no client: that is a failed fetch.
    if (fConnection && fetch.Get(*fConnection, url, data, name)) {
        data.SetPosition(0);
        ctx.RemoteConfig = std::make_unique<TRemoteOptions>(data);
        ctx.RemoteConfig->Load();
        if (ctx.RemoteConfig->ForceStart()) {
            result = mrrBreak;
        } else if (!ctx.RemoteConfig->Allow()) {
            result = mrrError;
            fWorker.SetFailure("the server does not allow patching now (allow=false in " + url +
                               ")");
            fWorker.SetStatus(ctx.RemoteConfig->Policy_Msg());
        }
    } else if (client && client->TooLarge()) {
        result = mrrError;
        const std::string why = TooLargeText(name, bound);
        fWorker.SetFailure(why + " (" + url + ")");
        fWorker.SetStatus(ctx.Language->LangFailedToCommunicate() + " (" + why + ")");
    } else {
        result = mrrError;
        fWorker.SetFailure(fConnection ? "remote configuration not fetched from " + url
                                       : "no download client for RootURL \"" + root + "\"");
        fWorker.SetStatus(fetch.Explain(ctx.Language->LangFailedToCommunicate()));
    }
    fConnection.reset();
    return result;
}

} // namespace vesk
