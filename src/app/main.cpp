// The patcher's entry point: elevation when the start folder is not
// writable, the configuration container from the program file or the
// ".conf" file beside it, then one of three process modes chosen by the
// first argument: normal, copy ("@idunno NAME") or cleanup ("@ucu").
#include "app/StartUp.h"

#include <cstdio>
#include <cstring>

namespace {

const char* kHelp = "usage: vesk [@vesk_dbg]\n"
                    "       vesk --version | --help\n"
                    "\n"
                    "The game patcher. It reads its configuration and skin from the container\n"
                    "appended to the program file (vesk-tool embed) or from the \".conf\" file\n"
                    "beside it, brings the game folder it is started in up to date from the\n"
                    "patch server, and starts the game client. Without a display it patches\n"
                    "in the terminal and prints its progress there.\n"
                    "\n"
                    "  @vesk_dbg  read the files the container lacks from the Tools/ folder\n"
                    "             beside the program (for trying a skin)\n"
                    "  --help     print this text and end\n"
                    "  --version  print the version and end\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before anything starts, so neither opens a window or
    // needs a display (the man page is made from them).
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("vesk " VESK_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    return vesk::app::Main(argc, argv);
}
