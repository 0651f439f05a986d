// The skin commands: listed here, run by vesk-tool-skin beside this program
// (it loads Qt, which no other command needs).
#include "Command.h"
#include "SkinCommands.h"

#include "platform/Paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int HandOver(const std::string& Which, const vesktool::Args& A) {
    const std::string& self = vesk::ExePath();
    if (self.empty()) return vesktool::Fail("cannot find the program's own folder");
    std::string helper = self.substr(0, self.rfind('/') + 1) + vesktool::kSkinHelper;
#ifdef _WIN32
    // The window's parts (and so the skin helper) are not built for Windows.
    errno = ENOENT;
#else
    std::vector<std::string> args = {helper, Which};
    args.insert(args.end(), A.begin(), A.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(helper.c_str(), argv.data());
#endif
    return vesktool::Fail("the skin commands need " + std::string(vesktool::kSkinHelper) +
                          " beside vesk-tool (" + helper + "): " + std::strerror(errno));
}

int Render(const vesktool::Args& A) {
    return HandOver("render", A);
}

int Check(const vesktool::Args& A) {
    return HandOver("check", A);
}

} // namespace

VESK_COMMAND("skin render", "draw a skin's window offscreen into a screenshot",
             vesktool::kSkinRenderUsage, Render);
VESK_COMMAND("skin check", "list a skin's controls and pictures, naming what is missing",
             vesktool::kSkinCheckUsage, Check);
