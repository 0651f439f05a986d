#include "Command.h"

#include <iostream>

VESK_COMMAND("version", "print the tool's version", "usage: vesk-tool version",
             [](const vesktool::Args&) {
                 std::cout << "vesk-tool 0.1\n";
                 return 0;
             });
