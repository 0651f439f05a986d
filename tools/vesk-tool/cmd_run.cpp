// A patching run without a window, and writing the configuration container
// into a copy of the patcher.
#include "Command.h"

#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "patch/HeadlessRun.h"
#include "platform/EmbeddedResource.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

using vesktool::Args;

namespace {

const char* kRunUsage =
    "usage: vesk-tool run --game-dir DIR (--container FILE | --conf FILE) [--start]\n"
    "                     [--patcher FILE] [--ca-file FILE] [--verbose]\n"
    "                     [--retry-wait MS] [--stall-seconds N]\n"
    "\n"
    "Runs the patcher's five steps for the game folder DIR, as the patcher does:\n"
    "remote configuration, self-update, client update, patch list, patches.\n"
    "--container FILE  the configuration container (\"config.ini\" and the\n"
    "                  language files inside), or a patcher carrying one\n"
    "--conf FILE       a \"config.ini\"; the language files are read from its folder\n"
    "--start           start the game client afterwards, as the start button does;\n"
    "                  a client that cannot be started makes the exit code 1\n"
    "--patcher FILE    the patcher the self-update compares with the announced\n"
    "                  checksum and replaces, as the patcher itself would (without\n"
    "                  it the self-update is skipped, with a line saying so)\n"
    "--ca-file FILE    trust the certificate authorities in FILE (PEM) for\n"
    "                  https:// instead of the system's store; certificates are\n"
    "                  always verified, and the patcher itself has no such switch\n"
    "--verbose         also print every address fetched with the server's answer\n"
    "                  (\"fetched URL: status 200, N bytes\", \"failed to fetch URL:\n"
    "                  status 404, N bytes\") and every patch applied with its\n"
    "                  entry count (\"applied patch ID NAME: N entries\"), and\n"
    "                  every retry with the byte it resumes from\n"
    "--retry-wait MS   the first wait before a cut, stalled or refused transfer\n"
    "                  is tried again (default 1000; each next wait doubles)\n"
    "--stall-seconds N a transfer that brings no byte for N seconds is tried\n"
    "                  again (default 30)\n"
    "Addresses may be http://, https://, ftp:// or file://. When \"config.ini\"\n"
    "sets UpdateKey, every downloaded file must come with a valid signature\n"
    "(FILE.sig, see 'vesk-tool sign') or the run fails before it is used.\n"
    "Status texts and progress go to standard error: a progress bar on a\n"
    "terminal, plain lines otherwise; a failed run ends with a line saying why.\n"
    "Exit code 0 when the run completes, 1 when it fails (also when another\n"
    "patcher is updating the game folder), 2 on usage errors.";

// Parses the options in any order, checks that the files and folders exist, builds "config.ini"
// into a memory stream, then hands both streams and the options to RunHeadless and maps its
// outcome to an exit code.
int RunRun(const Args& args) {
    static const vesktool::Command self{"run", "", kRunUsage, nullptr};
    std::string gameDir, container, conf, patcher, caFile;
    bool start = false, verbose = false;
    // The value -1 stays when --retry-wait is absent, and stallSeconds stays 0 when
    // --stall-seconds is absent; RunHeadless receives them unchanged.
    int64_t retryWait = -1;
    long stallSeconds = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i past it. It gives false when
        // there is no next argument or that argument is empty, so "--game-dir" at the end and
        // "--game-dir ''" both end in a usage error.
        auto value = [&](std::string& Out) {
            if (i + 1 >= args.size()) return false;
            Out = args[++i];
            return !Out.empty();
        };
        if (a == "--game-dir") {
            if (!value(gameDir)) return vesktool::UsageError(self, "--game-dir needs a folder");
        } else if (a == "--container") {
            if (!value(container)) return vesktool::UsageError(self, "--container needs a file");
        } else if (a == "--conf") {
            if (!value(conf)) return vesktool::UsageError(self, "--conf needs a file");
        } else if (a == "--patcher") {
            if (!value(patcher)) return vesktool::UsageError(self, "--patcher needs a file");
        } else if (a == "--ca-file") {
            if (!value(caFile)) return vesktool::UsageError(self, "--ca-file needs a file");
        } else if (a == "--retry-wait" || a == "--stall-seconds") {
            std::string text;
            long long n = -1;
            if (value(text)) {
                char* end = nullptr;
                n = std::strtoll(text.c_str(), &end, 10);
                // Trailing characters, negative numbers and numbers over 3600000 all become -1.
                // For example, "12x" stops strtoll at 'x', and "5000000" is too large.
                if (*end != '\0' || n < 0 || n > 3600000) n = -1;
            }
            // --retry-wait accepts 0 to 3600000 milliseconds, while --stall-seconds accepts only 1
            // to 3600. So "--stall-seconds 0" is a usage error, but "--retry-wait 0" is accepted.
            if (n < 0 || (a == "--stall-seconds" && (n < 1 || n > 3600)))
                return vesktool::UsageError(self, a + " needs a number");
            if (a == "--retry-wait")
                retryWait = n;
            else
                stallSeconds = long(n);
        } else if (a == "--start") {
            start = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + a + "'");
        }
    }
    if (gameDir.empty()) return vesktool::UsageError(self, "missing --game-dir");
    // True when both options are given or neither is.
    if (container.empty() == conf.empty())
        return vesktool::UsageError(self, "give exactly one of --container and --conf");
    if (!vesk::DirectoryExists(gameDir))
        return vesktool::Fail("game folder '" + gameDir + "' does not exist");
    // A relative folder is made absolute against the current folder, so "games/ro" becomes
    // CURRENT/games/ro.
    if (gameDir[0] != '/') gameDir = vesk::JoinPath(vesk::GetCurrentDir(), gameDir);
    // The folder passed on always ends in '/', so "/srv/ro" becomes "/srv/ro/".
    if (gameDir.back() != '/') gameDir += '/';
    if (!patcher.empty()) {
        if (!vesk::FileExists(patcher))
            return vesktool::Fail("cannot open patcher '" + patcher + "'");
        // Only a relative patcher path is rewritten; an absolute one is passed on as given.
        if (patcher[0] != '/') patcher = vesk::JoinPath(vesk::GetCurrentDir(), patcher);
    }
    if (!caFile.empty() && !vesk::FileExists(caFile))
        return vesktool::Fail("cannot open certificate file '" + caFile + "'");

    vesk::TConfStream confStream;
    vesk::TMemoryStream ini;
    if (!container.empty()) {
        if (!vesk::FileExists(container))
            return vesktool::Fail("cannot open container '" + container + "'");
        // A patcher made with "vesk-tool embed" is read through, read-only.
        int64_t offset = 0, length = 0;
        // The return value tells whether the file carries an appended container, which decides
        // whether it is read through LoadShipped or loaded as a plain container.
        const bool shipped = vesk::FindEmbeddedResource(container, offset, length);
        if (!(shipped ? confStream.LoadShipped(container) : confStream.Load(container)))
            return vesktool::Fail("cannot read container '" + container +
                                  "': " + confStream.LastError());
        if (!confStream.Get("config.ini", ini))
            return vesktool::Fail("the container holds no \"config.ini\"");
    } else {
        try {
            vesk::TFileStream f(conf, vesk::fmOpenRead);
            ini.CopyFrom(f, f.Size());
        } catch (const vesk::EVeskError& e) {
            return vesktool::Fail("cannot read '" + conf + "': " + e.what());
        }
        // Language files and other loose entries lie beside "config.ini".
        std::string dir = vesk::ExtractFileDir(conf);
        // When conf has no folder part, the loose entries are looked up in the current folder
        // ("./").
        if (dir.empty()) dir = ".";
        confStream.DebugPath = dir + "/";
    }
    // Reading of "config.ini" starts from its first byte, whichever branch filled it.
    ini.SetPosition(0);

    vesk::THeadlessOptions options;
    options.AppFolder = gameDir;
    // Tests standard error (descriptor 2), where status and progress go, and chooses between a
    // progress bar and plain lines.
    options.Terminal = ::isatty(2) == 1;
    options.StartClient = start;
    // The tool has no patcher of its own to replace.
    options.Patcher = patcher;
    // Without --patcher the self-update step is switched off, not attempted.
    options.SelfUpdate = !patcher.empty();
    options.CAFile = caFile;
    options.Verbose = verbose;
    options.RetryDelayMs = retryWait;
    options.StallSeconds = stallSeconds;
    int line = 0;
    // When parsing fails, RunHeadless reports the configuration line through line, which is used
    // below for the message.
    switch (vesk::RunHeadless(confStream, ini, options, &line)) {
    case vesk::hoComplete:
        return 0;
    case vesk::hoHandedOff:
        std::cerr << "handed over to the new patcher\n";
        return 0;
    case vesk::hoConfigError: {
        // The same bytes parsed again, for the reason along with the line.
        vesk::TModularEngine parser;
        ini.SetPosition(0);
        parser.LoadFromStream(ini);
        if (parser.Row() + 1 == line) return vesktool::Fail(parser.ErrorText());
        return vesktool::Fail("Config parsing error around line " + std::to_string(line));
    }
    // Both outcomes give exit code 1.
    case vesk::hoStartFailed:
    case vesk::hoFailed:
        break;
    }
    return 1;
}

const char* kEmbedUsage =
    "usage: vesk-tool embed EXE CONTAINER -o OUT\n"
    "\n"
    "Writes OUT: a copy of the patcher EXE (without any container it already\n"
    "carries) with the configuration container CONTAINER appended, so that an\n"
    "operator ships one file. OUT is executable.";

// Takes exactly two positional files, EXE then CONTAINER, plus -o OUT. It checks that CONTAINER
// loads and is not itself a patcher, then lets EmbedResource write OUT.
int RunEmbed(const Args& args) {
    static const vesktool::Command self{"embed", "", kEmbedUsage, nullptr};
    std::vector<std::string> files;
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, "-o needs a file");
            out = args[++i];
        } else {
            // Any argument other than -o, including one starting with '-', counts as a file, so
            // the count check below catches extra arguments.
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2) return vesktool::UsageError(self, "give EXE and CONTAINER");
    if (out.empty()) return vesktool::UsageError(self, "missing -o OUT");
    for (const auto& f : files)
        if (!vesk::FileExists(f)) return vesktool::Fail("cannot open '" + f + "'");
    // A container that does not load would give a patcher that cannot start.
    vesk::TConfStream check;
    // LoadShipped accepts either a plain container or a patcher carrying one; Embedded() below
    // tells the two apart.
    if (!check.LoadShipped(files[1]))
        return vesktool::Fail("'" + files[1] +
                              "' is no configuration container: " + check.LastError());
    if (check.Embedded())
        return vesktool::Fail("'" + files[1] +
                              "' is a patcher carrying a container; give the container itself");
    std::string error;
    // EmbedResource fills error with the reason when it fails, and that reason is printed as
    // given.
    if (!vesk::EmbedResource(files[0], files[1], out, error)) return vesktool::Fail(error);
    return 0;
}

} // namespace

VESK_COMMAND("run", "run the patcher's steps for a game folder without a window", kRunUsage,
             RunRun);
VESK_COMMAND("embed", "append a configuration container to a copy of the patcher", kEmbedUsage,
             RunEmbed);
