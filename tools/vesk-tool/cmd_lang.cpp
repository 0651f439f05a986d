// Language texts: what the patcher would show.
#include "Command.h"

#include "config/LanguageComponent.h"
#include "config/LibConfigStream.h"
#include "config/RemoteOptions.h"
#include "config/Value.h"
#include "platform/Paths.h"

#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

// Implements the "lang" command. It takes one container path and an optional --lcid, then reads
// the configuration either as loose files in a folder or as a shipped container file. It builds a
// TLanguage on that configuration and prints each text key with the text it picks. LangCommand
// looks up its own registration so that usage errors print kLangUsage.
const char* kLangUsage =
    "usage: vesk-tool lang CONTAINER [--lcid N]\n"
    "\n"
    "Prints the status texts the patcher chooses from the container's\n"
    "LanguageMap.ini and language files, one key=value line each. CONTAINER is\n"
    "a configuration container, a patcher carrying one (vesk-tool embed), or a\n"
    "folder holding the files loose.\n"
    "\n"
    "  --lcid N   choose by this language identifier (1031 German, 2052\n"
    "             Chinese...) instead of the one of the user's locale";

int LangCommand(const vesktool::Args& args) {
    const vesktool::Command* self = &vesktool::Registered("lang");
    std::string container;
    std::optional<uint16_t> lcid;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--lcid") {
            int32_t v = 0;
            // The value must parse as an int and lie in 0..65535, the range of uint16_t; "70000"
            // is refused here instead of wrapping to 4464.
            if (i + 1 >= args.size() || !vesk::TryStrToInt(args[i + 1], v) || v < 0 || v > 0xFFFF)
                return vesktool::UsageError(*self, "--lcid needs a number from 0 to 65535");
            lcid = static_cast<uint16_t>(v);
            ++i;
        } else if (container.empty() && args[i].rfind("--", 0) != 0) {
            // Only the first argument not starting with "--" becomes the container; a second one,
            // or any "--" option other than --lcid, falls to the error below.
            container = args[i];
        } else {
            return vesktool::UsageError(*self, "unexpected argument \"" + args[i] + "\"");
        }
    }
    if (container.empty()) return vesktool::UsageError(*self, "no container given");

    vesk::TConfStream conf;
    if (vesk::DirectoryExists(container)) {
        // A folder is not loaded here; its path goes into DebugPath with a "/" appended unless it
        // already ends in one, e.g. "cfg" gives "cfg/".
        conf.DebugPath = container.back() == '/' ? container : container + "/";
    } else {
        // Checked first so that a missing path reports "no such file" instead of LoadShipped's
        // error text.
        if (!vesk::FileExists(container)) return vesktool::Fail(container + ": no such file");
        if (!conf.LoadShipped(container))
            return vesktool::Fail(container + ": not a configuration container (" +
                                  conf.LastError() + ")");
    }
    vesk::TLanguage lang(&conf, lcid);
    for (const auto& t : vesk::TLanguage::Texts())
        std::cout << t.Key << "=" << lang.Text(t) << "\n";
    return 0;
}

} // namespace

VESK_COMMAND("lang", "print the status texts chosen for a language", kLangUsage, LangCommand);
