// The patcher's entry point: elevation when the start folder is not
// writable, the configuration container from the program file or the
// ".conf" file beside it, then one of three process modes chosen by the
// first argument: normal, copy ("@idunno NAME") or cleanup ("@ucu").
#include "app/StartUp.h"

int main(int argc, char** argv) {
    return vesk::app::Main(argc, argv);
}
