/*
 * Fetches the patch list over the root hosts into a memory stream capped at the in-memory transfer
 * limit, then parses it into a TPatchList that the worker owns from then on. A failed fetch gets
 * the size message only when a single host is in play. Otherwise it names the address, or every
 * host tried. A list that does not parse is reported with the host that actually answered. The
 * fetcher is released on every path before returning.
 */
#include "patch/ModulePatchList.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/PatchList.h"

namespace vesk {

TModuleRunResult TModulePatchList::Run() {
    TEngineContext& ctx = fWorker.Context();
    TModuleRunResult result = mrrSuccess;
    TMemoryStream data;
    // The list lies under the embedded root address (or one of its
    // alternatives), beside the remote configuration, not under the remote
    // file address.
    const std::string root = ctx.LocalOptions->Main->RootUrl();
    THostList& hosts = fWorker.RootHosts();
    // Held in memory whole: bounded, so a huge file cannot exhaust it.
    const int64_t bound = ctx.TransferLimits.MaxInMemorySize;
    fFetch = std::make_unique<THostFetch>(fWorker, hosts, bound);
    // With no remote configuration loaded, the name is empty and the address is just the root.
    const std::string name = ctx.RemoteConfig ? ctx.RemoteConfig->PatchList() : std::string();
    const std::string url = root + URLEncode(name);

    const bool got = fFetch->Get(name, data, name);
    // With several hosts, the failure text covers all of them through Hosts() rather than blaming
    // one file's size.
    if (!got && hosts.Count() <= 1 && fFetch->TooLarge()) {
        result = mrrError;
        const std::string why = TooLargeText(name, bound);
        fWorker.SetFailure(why + " (" + url + ")");
        fWorker.SetStatus(ctx.Language->LangFailedToCommunicate() + " (" + why + ")");
    } else if (!got) {
        result = mrrError;
        fWorker.SetFailure(hosts.Count() <= 1
                               ? "patch list not fetched from " + url
                               : "patch list not fetched from any host: " + fFetch->Hosts());
        fWorker.SetStatus(fFetch->Explain(ctx.Language->LangFailedToCommunicate()));
    } else {
        // Rewound so Load reads the list from its first byte.
        data.SetPosition(0);
        TMainWorker* worker = &fWorker;
        // The list is given a callback rather than a value, so it reads the worker's current patch
        // ID each time it asks. The captured pointer relies on the worker outliving the list it
        // owns.
        fWorker.SetPatchList(std::make_unique<TPatchList>([worker] { return worker->PatchID(); }));
        if (!fWorker.PatchList()->Load(data)) {
            result = mrrError;
            fWorker.SetFailure("the patch list from " + fFetch->LastHost() + URLEncode(name) +
                               " is not a patch list");
            fWorker.SetStatus(cPatchListParsingError);
        }
    }
    fFetch.reset();
    return result;
}

} // namespace vesk
