#include "patch/ModuleUpdatePatcher.h"

#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "events/ComponentConst.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/ModulePatch.h"
#include "patch/UpdateSignature.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "storage/Crc32.h"
#include "storage/StorageManager.h"

#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace vesk {

namespace {
std::mutex gPatcherLock;
std::string gPatcherExecutable; // empty: ExePath()

TValuePtr IntegerValue(int64_t V) {
    auto v = std::make_unique<TValue>();
    v->fType = vtInteger;
    v->fInteger = V;
    return v;
}
} // namespace

void TModuleUpdatePatcher::SetPatcherExecutable(const std::string& Path) {
    std::lock_guard lk(gPatcherLock);
    gPatcherExecutable = Path;
}

std::string TModuleUpdatePatcher::PatcherExecutable() {
    std::lock_guard lk(gPatcherLock);
    return gPatcherExecutable.empty() ? ExePath() : gPatcherExecutable;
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
    std::vector<uint32_t> chars;
    for (size_t i = 0; i < Name.size();) {
        const auto b = static_cast<unsigned char>(Name[i]);
        size_t n = b < 0x80 ? 1 : b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        bool ok = n > 0 && i + n <= Name.size();
        for (size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(Name[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            chars.push_back(b);
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(Name[i + k]) & 0x3F);
        chars.push_back(cp);
        i += n;
    }
    uint32_t h = 0;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it)
        h = h * 65599u + *it;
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
    if (SameChecksum(FileSumText(patcher), sum)) return mrrSuccess;
    if (path.empty()) return mrrSuccess;

    fWorker.SetStatus(ctx.Language->LangUpdatingPatcher());
    const std::string fileURL = ctx.RemoteConfig->FileURL();
    fConnection = fWorker.Connect(fileURL + path);
    TModuleRunResult result = mrrError;
    const std::string dir = ctx.AppFolder();
    const std::string temp = JoinPath(dir, UpdateTempName(path));
    const std::string tmpExe = JoinPath(dir, "tmp.exe");

    bool got = false;
    TSignedGet fetch(ctx);
    if (fConnection) {
        fConnection->SetOnWorkBegin(
            [this](TNetworkComponent*, int64_t Max) { UpdateWorkBegin(fWorker, Max); });
        fConnection->SetOnWork(
            [this](TNetworkComponent*, int64_t Count) { UpdateWork(fWorker, Count); });
        try {
            TFileStream out(temp, fmCreate);
            got = fetch.Get(*fConnection, fileURL + URLEncode(path), out, path);
        } catch (const EVeskError&) {
            got = false;
        }
    }
    if (!got) {
        fWorker.SetStatus(fetch.Explain(ctx.Language->LangUpdateFailed()));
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
            fWorker.SetStatus(ctx.Language->LangUpdateFailed());
            DeleteFile(tmpExe);
        }
        fStorageManager.reset();
        fWorker.SignalUI(cSignalUnlockUI, ueNone);
    }
    fConnection.reset();
    DeleteFile(temp);

    if (result == mrrEmergBreak) {
        // The program path is quoted as well, so a folder with blanks works.
        RunProcess("\"" + tmpExe + "\" @idunno \"" + ExtractFileName(patcher) + "\"");
        fWorker.ShutDown();
    }
    return result;
}

} // namespace vesk
