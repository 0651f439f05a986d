#include "Command.h"

#include <iostream>

// "vesk-tool version" and "vesk-tool --version" print the same line.
VESK_COMMAND("version", "print the tool's version",
             "usage: vesk-tool version  (or vesk-tool --version)", [](const vesktool::Args&) {
                 std::cout << "vesk-tool " VESK_VERSION "\n";
                 return 0;
             });
