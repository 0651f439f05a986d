#include "patch/ModuleUpdateClients.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "events/ComponentConst.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/ModuleUpdatePatcher.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "storage/Crc32.h"
#include "storage/SafePath.h"
#include "storage/StorageManager.h"

namespace vesk {

namespace {
// The new program is extracted under its name followed by this, beside it.
constexpr const char* cClientPartSuffix = ".vesk-part";
} // namespace

TModuleUpdateClients::TModuleUpdateClients(TMainWorker& Worker) : TModule(Worker) {}
TModuleUpdateClients::~TModuleUpdateClients() = default;

TModuleRunResult TModuleUpdateClients::Run() {
    TEngineContext& ctx = fWorker.Context();
    if (!ctx.RemoteConfig) return mrrSuccess;
    const TRemoteOptions& remote = *ctx.RemoteConfig;
    fFetch = std::make_unique<THostFetch>(fWorker, fWorker.FileHosts());
    fFetch->SetOnWorkBegin(
        [this](TNetworkComponent*, int64_t Max) { UpdateWorkBegin(fWorker, Max); });
    fFetch->SetOnWork([this](TNetworkComponent*, int64_t Count) { UpdateWork(fWorker, Count); });
    const std::string clientExe = ctx.LocalOptions ? ctx.LocalOptions->Main->ClientEXE() : "";
    bool failed = UpdateClient(clientExe, remote.ClientSum(), remote.ClientPath());
    if (!failed)
        for (const TStar& star : remote.Stars()) {
            failed = UpdateClient(star.Name, star.Sum, star.Path);
            if (failed) break;
        }
    fFetch.reset();
    return failed ? mrrError : mrrSuccess;
}

bool TModuleUpdateClients::UpdateClient(const std::string& FileName, const std::string& Sum,
                                        const std::string& Path) {
    TEngineContext& ctx = fWorker.Context();
    if (Sum.empty()) return false;
    const std::string dir = ctx.AppFolder();
    // The name comes from the server: it must stay inside the game folder.
    std::string target;
    const bool safe = SafeGamePath(dir, FileName, target);
    const std::string temp = JoinPath(dir, UpdateTempName(FileName));
    const std::string partName = FileName + cClientPartSuffix;
    if (safe && FileExists(target) && SameChecksum(FileSumText(target), Sum)) {
        // A power cut after an update can keep its download and the
        // program's extracted copy (whose deletion never reached the disk):
        // nothing else removes them once the program is up to date.
        DeleteFile(temp);
        if (std::string part; SafeGamePath(dir, partName, part)) DeleteFile(part);
        return false;
    }
    if (Path.empty()) return false;

    fWorker.SetStatus(ctx.Language->LangUpdatingClient());
    if (!safe || fWorker.FileHosts().Count() == 0) {
        fWorker.SetFailure(!safe ? "client name \"" + FileName + "\" leads out of the game folder"
                                 : "no download client for the file address");
        fWorker.SetStatus(ctx.Language->LangUpdateFailed());
        return true;
    }
    const std::string fileURL = ctx.RemoteConfig->FileURL();
    bool failed = false;
    bool got = false;
    try {
        TFileStream out(temp, fmCreate);
        got = fFetch->Get(Path, out, Path);
    } catch (const EVeskError&) {
        got = false;
    }
    if (!got) {
        fWorker.SetFailure(fWorker.FileHosts().Count() <= 1
                               ? "client " + FileName + " could not be downloaded from " + fileURL +
                                     Path
                               : "client " + FileName +
                                     " could not be downloaded from any host: " + fFetch->Hosts());
        fWorker.SetStatus(fFetch->Explain(ctx.Language->LangUpdateFailed()));
        failed = true;
    } else {
        fWorker.SignalUI(cSignalLockUI, ueNone);
        fStorageManager = std::make_unique<TStorageManager>();
        fStorageManager->SetGameDir(dir);
        // Extracted beside the program under a name of its own, and put in
        // its place only once it is the announced one: an archive of no known
        // kind, an empty one or one holding another file extracts nothing
        // right, and must neither count as an update nor replace a program
        // that works.
        std::string part;
        SafeGamePath(dir, partName, part);
        DeleteFile(part);
        bool extracted = false;
        try {
            extracted = fStorageManager->ExtractSingleFile(temp, partName) &&
                        fStorageManager->RefusedNames().empty();
        } catch (const EVeskError&) {
            extracted = false;
        }
        const std::string sum = extracted ? FileSumText(part) : std::string();
        if (!extracted) {
            fWorker.SetFailure("client " + FileName + " could not be extracted" +
                               (fStorageManager->LastError() == seWriteFailed
                                    ? ": " + fStorageManager->ErrorText()
                                    : std::string()));
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            failed = true;
        } else if (!FileExists(part)) {
            fWorker.SetFailure("client " + FileName + ": " + Path +
                               " is no archive or holds no file");
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            failed = true;
        } else if (!SameChecksum(sum, Sum)) {
            fWorker.SetFailure("client " + FileName + ": the file in " + Path +
                               " has the checksum " + sum + ", not " + Sum);
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            failed = true;
        } else {
            // A program must stay runnable after it was replaced, and after a
            // power cut at any moment.
            if (!PlaceProgram(part, target)) {
                fWorker.SetFailure("client " + FileName + " could not be replaced");
                fWorker.SetStatus(ctx.Language->LangUpdateFailed());
                failed = true;
            }
        }
        if (failed) DeleteFile(part);
        fStorageManager.reset();
        fWorker.SignalUI(cSignalUnlockUI, ueNone);
    }
    DeleteFile(temp);
    return failed;
}

} // namespace vesk
