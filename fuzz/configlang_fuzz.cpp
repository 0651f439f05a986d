// Feeds arbitrary bytes to the configuration language parser and reads the
// options from whatever it accepted.
#include "config/EmbedOptions.h"
#include "config/ModularEngine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    vesk::TMemoryStream in(std::string_view(reinterpret_cast<const char*>(Data), Size));
    vesk::TModularEngine parser;
    parser.LoadFromStream(in);
    // Music folders resolve under a folder that does not exist.
    vesk::TEmbedOptions options(parser, "/nonexistent-vesk-fuzz/");
    for (int i = 0; i < parser.Count(); ++i) {
        const vesk::TSection* s = parser.GetItem(i);
        for (vesk::PTValue v : s->Values) {
            (void)v->GetAsInteger();
            (void)v->GetAsString();
        }
    }
    (void)options.BGM->BGM();
    return 0;
}
