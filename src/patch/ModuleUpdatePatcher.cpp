#include "patch/ModuleUpdatePatcher.h"

#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "events/ComponentConst.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/ModulePatch.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "storage/Crc32.h"
#include "storage/StorageManager.h"

#include <cstdio>
#include <sys/stat.h>

namespace vesk {

std::string TModuleUpdatePatcher::PatcherExecutable() const {
    const std::string& named = fWorker.Context().PatcherExecutable;
    return named.empty() ? ExePath() : named;
}

void UpdateWorkBegin(TMainWorker& Worker, int64_t AWorkCountMax) {
    if (AWorkCountMax <= 0) return;
    Worker.SignalUI(cSignalProgress, uePart, IntegerValue(0));
    Worker.SignalUI(cSignalProgress, ueMax, IntegerValue(AWorkCountMax));
}

void UpdateWork(TMainWorker& Worker, int64_t AWorkCount) {
    Worker.SignalUI(cSignalProgress, uePart, IntegerValue(AWorkCount));
}

uint32_t NameHash65599(const std::string& Name) {
    // Characters are code points; a byte that starts no valid UTF-8
    // sequence counts as a character of its own.
    std::vector<char32_t> chars;
    for (size_t i = 0; i < Name.size();)
        chars.push_back(NextCodePoint(Name, i));
    uint32_t h = 0;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it)
        h = h * 65599u + uint32_t(*it);
    return h;
}

std::string UpdateTempName(const std::string& Name) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", unsigned(NameHash65599(Name)));
    return TempNameLead(Name) + "_" + hex + ".tmp";
}

std::string FileSumText(const std::string& Path) {
    char s[16];
    std::snprintf(s, sizeof s, "%08X", unsigned(FileCRC32(Path)));
    return s;
}

void MakeExecutable(const std::string& Path) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return;
    mode_t mode = st.st_mode | S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    ::chmod(Path.c_str(), mode & 07777);
}

TModuleUpdatePatcher::TModuleUpdatePatcher(TMainWorker& Worker) : TModule(Worker) {}
TModuleUpdatePatcher::~TModuleUpdatePatcher() = default;

TModuleRunResult TModuleUpdatePatcher::Run() {
    TEngineContext& ctx = fWorker.Context();
    if (!ctx.RemoteConfig) return mrrSuccess;
    const std::string sum = ctx.RemoteConfig->PatcherSum();
    const std::string path = ctx.RemoteConfig->PatcherPath();
    const std::string patcher = PatcherExecutable();
    if (sum.empty()) return mrrSuccess;
    if (!ctx.SelfUpdate) {
        // Nothing here to replace: comparing some other program's checksum
        // would download the patcher on every run.
        if (!path.empty() && ctx.Hooks().Notice)
            ctx.Hooks().Notice("self-update skipped: no patcher to update was given");
        return mrrSuccess;
    }
    std::string dir = ExtractFileDir(patcher);
    if (dir.empty()) dir = ctx.AppFolder();
    const std::string tmpExe = JoinPath(dir, "tmp.exe");
    // The download lands in the program folder.
    const std::string temp =
        path.empty() ? std::string() : JoinPath(ctx.AppFolder(), UpdateTempName(path));
    if (SameChecksum(FileSumText(patcher), sum)) {
        // A power cut once the new patcher had its name can keep "tmp.exe"
        // and the download (their deletion never reached the disk): nothing
        // else removes them while the patcher stays up to date.
        DeleteFile(tmpExe);
        if (!temp.empty()) DeleteFile(temp);
        return mrrSuccess;
    }
    if (path.empty()) return mrrSuccess;

    fWorker.SetStatus(ctx.Language->LangUpdatingPatcher());
    const std::string fileURL = ctx.RemoteConfig->FileURL();
    fFetch = std::make_unique<THostFetch>(fWorker, fWorker.FileHosts());
    TModuleRunResult result = mrrError;
    // "tmp.exe" lies beside the patcher it replaces, whose copy mode writes
    // over a name of its own folder.

    bool got = false;
    fFetch->SetOnWorkBegin(
        [this](TNetworkComponent*, int64_t Max) { UpdateWorkBegin(fWorker, Max); });
    fFetch->SetOnWork([this](TNetworkComponent*, int64_t Count) { UpdateWork(fWorker, Count); });
    if (fWorker.FileHosts().Count() > 0) {
        try {
            TFileStream out(temp, fmCreate);
            got = fFetch->Get(path, out, path);
        } catch (const EVeskError&) {
            got = false;
        }
    }
    if (!got) {
        fWorker.SetFailure(fWorker.FileHosts().Count() <= 1
                               ? "the new patcher could not be downloaded from " + fileURL + path
                               : "the new patcher could not be downloaded from any host: " +
                                     fFetch->Hosts());
        fWorker.SetStatus(fFetch->Explain(ctx.Language->LangUpdateFailed()));
    } else {
        fWorker.SignalUI(cSignalLockUI, ueNone);
        fStorageManager = std::make_unique<TStorageManager>();
        fStorageManager->SetGameDir(dir);
        bool extracted = false;
        try {
            extracted = fStorageManager->ExtractSingleFile(temp, "tmp.exe");
        } catch (const EVeskError&) {
            extracted = false;
        }
        if (extracted && SameChecksum(FileSumText(tmpExe), sum)) {
            MakeExecutable(tmpExe);
            result = mrrEmergBreak;
        } else {
            fWorker.SetFailure(extracted
                                   ? "the new patcher's checksum differs from PatcherSum " + sum
                                   : "the new patcher could not be extracted: " +
                                         fStorageManager->ErrorText());
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            DeleteFile(tmpExe);
        }
        fStorageManager.reset();
        fWorker.SignalUI(cSignalUnlockUI, ueNone);
    }
    fFetch.reset();
    DeleteFile(temp);

    if (result == mrrEmergBreak) {
        // The new patcher takes over: started with its arguments as they are
        // (no command line to be parsed again, so any folder name works) and
        // with this patcher's own rights, since it writes where this one
        // had to.
        std::vector<std::string> argv{tmpExe, "@idunno", ExtractFileName(patcher)};
        const bool self = ctx.PatcherExecutable.empty();
        if (self) argv.push_back(cRestartSwitch);
        if (RunProcess(argv, raSelf)) {
            // It copies itself into place and starts the player's run again.
            if (self) fWorker.SetStatus(cPatcherRestartingText);
            fWorker.ShutDown();
        } else {
            result = mrrError;
            fWorker.SetFailure("the new patcher could not be started: " + tmpExe);
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            DeleteFile(tmpExe);
        }
    }
    return result;
}

} // namespace vesk
