#include "app/StartUp.h"

#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "events/EventThread.h"
#include "patch/EngineContext.h"
#include "patch/HeadlessRun.h"
#include "platform/EmbeddedResource.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Streams.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {

namespace {
constexpr int cAttempts = 11;
constexpr auto cRetryDelay = std::chrono::milliseconds(1000);
} // namespace

TProcessMode ChooseMode(const std::vector<std::string>& Args, std::string& Target) {
    Target.clear();
    if (Args.empty()) return pmNormal;
    if (Args[0] == "@idunno" && Args.size() > 1 && !Args[1].empty()) {
        Target = Args[1];
        return pmCopy;
    }
    if (Args[0] == "@ucu") return pmCleanup;
    return pmNormal;
}

bool NeedsElevation() {
    // Root never elevates again: a folder root cannot write stays so.
    if (::geteuid() == 0) return false;
    std::mt19937 gen(uint32_t(std::time(nullptr)) ^ uint32_t(::getpid()));
    const std::string probe =
        "veskneedle" + std::to_string(std::uniform_int_distribution<int>(0, 9999998)(gen));
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno != EEXIST;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

bool ElevateSelf(const std::vector<std::string>& Args) {
    const std::string pkexec = FindOnPath("pkexec");
    if (pkexec.empty()) return false;
    std::vector<std::string> argv{pkexec, ExePath()};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // pkexec answers 126 when the user refused and 127 when it could not
    // authorise or run the program.
    return !(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) &&
           !WIFSIGNALED(status);
}

void CopyMode(const std::string& Name) {
    // The hand-off always passes a bare file name of the program folder.
    if (Name.find('/') != std::string::npos || Name == "." || Name == "..") return;
    const std::string target = AppDir() + Name;
    for (int attempt = 1; attempt <= cAttempts; ++attempt) {
        DeleteFile(target);
        if (CopyFileReplace(ExePath(), target)) {
            struct stat st {};
            if (::stat(ExePath().c_str(), &st) == 0) ::chmod(target.c_str(), st.st_mode & 07777);
            break;
        }
        if (attempt < cAttempts) std::this_thread::sleep_for(cRetryDelay);
    }
    RunProcess("\"" + target + "\" @ucu");
}

void CleanupMode() {
    const std::string tmp = AppDir() + "tmp.exe";
    for (int attempt = 1; attempt <= cAttempts; ++attempt) {
        // A file that is already gone needs no more attempts.
        if (DeleteFile(tmp) || !PathExists(tmp)) return;
        if (attempt < cAttempts) std::this_thread::sleep_for(cRetryDelay);
    }
}

void ShowMessage(const std::string& Text) {
    std::cerr << cCaption << ": " << Text << std::endl;
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::srand(unsigned(std::time(nullptr)));
    SetAppPaths();

    if (NeedsElevation()) {
        if (!ElevateSelf(args)) ShowMessage(cElevateFailedMessage);
        return 0;
    }

    // The container: appended to the program file, or the ".conf" beside it.
    std::unique_ptr<TFileStream> exeFile;
    std::unique_ptr<TSubStream> resource;
    TConfStream conf;
    int64_t offset = 0, length = 0;
    try {
        if (FindEmbeddedResource(ExePath(), offset, length)) {
            exeFile = std::make_unique<TFileStream>(ExePath(), fmOpenRead);
            resource = std::make_unique<TSubStream>(*exeFile, offset, length);
            conf.Load(*resource);
        } else {
            conf.Load(ChangeFileExt(ExePath(), ".conf"));
        }
    } catch (const EVeskError&) {
        // An unreadable container holds no entries; loose files still serve.
    }
    if (!args.empty() && args[0] == "@vesk_dbg") conf.DebugPath = AppDir() + "Tools/";

    TMemoryStream ini;
    if (!conf.Get("config.ini", ini)) {
        ShowMessage(cNoConfigMessage);
        return 0;
    }
    ini.SetPosition(0);

    std::string target;
    const TProcessMode mode = ChooseMode(args, target);
    if (mode == pmNormal) {
        SetCurrentDir(AppDir());
        THeadlessOptions options;
        options.AppFolder = AppDir();
        options.Terminal = ::isatty(2) == 1;
        int line = 0;
        if (RunHeadless(conf, ini, options, &line) == hoConfigError)
            ShowMessage(cParseErrorMessage + std::to_string(line));
        return 0;
    }

    // The hand-off modes apply the configuration as well, but the patching
    // thread never runs.
    TEngineHooks hooks;
    TEngineContext ctx(&conf, hooks, AppDir());
    if (!ctx.InitConfig(ini)) {
        ShowMessage(cParseErrorMessage + std::to_string(ctx.ConfigParser->Row() + 1));
        return 0;
    }
    if (mode == pmCopy)
        CopyMode(target);
    else
        CleanupMode();
    return 0;
}

} // namespace vesk::app
