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
    fConnection = fWorker.Connect(root);
    const std::string name = ctx.RemoteConfig ? ctx.RemoteConfig->PatchList() : std::string();
    const std::string url = root + URLEncode(name);

    TSignedGet fetch(ctx);
    if (!fConnection || !fetch.Get(*fConnection, url, data, name)) {
        result = mrrError;
        fWorker.SetStatus(fetch.Explain(ctx.Language->LangFailedToCommunicate()));
    } else {
        data.SetPosition(0);
        TMainWorker* worker = &fWorker;
        fWorker.SetPatchList(std::make_unique<TPatchList>([worker] { return worker->PatchID(); }));
        if (!fWorker.PatchList()->Load(data)) {
            result = mrrError;
            fWorker.SetStatus(cPatchListParsingError);
        }
    }
    fConnection.reset();
    return result;
}

} // namespace vesk
