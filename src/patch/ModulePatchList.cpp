#include "patch/ModulePatchList.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/PatchList.h"
#include "patch/UpdateSignature.h"

namespace vesk {

TModuleRunResult TModulePatchList::Run() {
    TEngineContext& ctx = fWorker.Context();
    TModuleRunResult result = mrrSuccess;
    TMemoryStream data;
    // The list lies under the embedded root address, beside the remote
    // configuration, not under the remote file address.
    const std::string root = ctx.LocalOptions->Main->RootUrl();
    // Held in memory whole: bounded, so a huge file cannot exhaust it.
    const int64_t bound = ctx.TransferLimits.MaxInMemorySize;
    TNetworkComponent* client = nullptr;
    fConnection = fWorker.Connect(root, bound, {}, &client);
    const std::string name = ctx.RemoteConfig ? ctx.RemoteConfig->PatchList() : std::string();
    const std::string url = root + URLEncode(name);

    TSignedGet fetch(ctx);
    const bool got = fConnection && fetch.Get(*fConnection, url, data, name);
    if (!got && client && client->TooLarge()) {
        result = mrrError;
        const std::string why = TooLargeText(name, bound);
        fWorker.SetFailure(why + " (" + url + ")");
        fWorker.SetStatus(ctx.Language->LangFailedToCommunicate() + " (" + why + ")");
    } else if (!got) {
        result = mrrError;
        fWorker.SetFailure("patch list not fetched from " + url);
        fWorker.SetStatus(fetch.Explain(ctx.Language->LangFailedToCommunicate()));
    } else {
        data.SetPosition(0);
        TMainWorker* worker = &fWorker;
        fWorker.SetPatchList(std::make_unique<TPatchList>([worker] { return worker->PatchID(); }));
        if (!fWorker.PatchList()->Load(data)) {
            result = mrrError;
            fWorker.SetFailure("the patch list from " + url + " is not a patch list");
            fWorker.SetStatus(cPatchListParsingError);
        }
    }
    fConnection.reset();
    return result;
}

} // namespace vesk
