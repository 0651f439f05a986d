/*
 * Fetches the remote configuration file named in the local options from the root hosts, capped in
 * memory, and installs it as ctx.RemoteConfig for later steps such as the patch list. The loaded
 * configuration decides the result: ForceStart ends the step with mrrBreak, and a disallow gives
 * mrrError with the server's policy message as status. Fetch failures are split into too large
 * (single host only), no client for the root address, or unreachable, each with its own failure
 * text.
 */
#include "patch/ModuleRemoteConfig.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"

namespace vesk {

TModuleRunResult TModuleRemoteConfig::Run() {
    TEngineContext& ctx = fWorker.Context();
    TModuleRunResult result = mrrSuccess;
    TMemoryStream data;
    const std::string root = ctx.LocalOptions->Main->RootUrl();
    THostList& hosts = fWorker.RootHosts();
    // Held in memory whole: bounded, so a huge file cannot exhaust it.
    const int64_t bound = ctx.TransferLimits.MaxInMemorySize;
    fFetch = std::make_unique<THostFetch>(fWorker, hosts, bound);
    fWorker.SetStatus(ctx.Language->LangGettingInfo());

    const std::string name = ctx.LocalOptions->Main->RemoteConfigFile();
    const std::string url = root + URLEncode(name);
    // An address of no known scheme has no client: that is a failed fetch.
    if (fFetch->Get(name, data, name)) {
        data.SetPosition(0);
        // Installed before the checks, so ctx keeps this configuration even when the step returns
        // mrrError below.
        ctx.RemoteConfig = std::make_unique<TRemoteOptions>(data);
        ctx.RemoteConfig->Load();
        // ForceStart is tested before Allow, so a forced start wins even when allow is false.
        if (ctx.RemoteConfig->ForceStart()) {
            result = mrrBreak;
        } else if (!ctx.RemoteConfig->Allow()) {
            result = mrrError;
            fWorker.SetFailure("the server does not allow patching now (allow=false in " +
                               fFetch->LastHost() + URLEncode(name) + ")");
            fWorker.SetStatus(ctx.RemoteConfig->Policy_Msg());
        }
    } else if (hosts.Count() <= 1 && fFetch->TooLarge()) {
        result = mrrError;
        const std::string why = TooLargeText(name, bound);
        fWorker.SetFailure(why + " (" + url + ")");
        fWorker.SetStatus(ctx.Language->LangFailedToCommunicate() + " (" + why + ")");
    } else {
        result = mrrError;
        // NoClient is tested first: with no client for the scheme nothing was fetched, so the host
        // count would explain nothing.
        fWorker.SetFailure(fFetch->NoClient() ? "no download client for RootURL \"" + root + "\""
                           : hosts.Count() <= 1
                               ? "remote configuration not fetched from " + url
                               : "remote configuration not fetched from any host: " +
                                     fFetch->Hosts());
        fWorker.SetStatus(fFetch->Explain(ctx.Language->LangFailedToCommunicate()));
    }
    // Dropped on every path so the step's clients do not outlive it.
    fFetch.reset();
    return result;
}

} // namespace vesk
