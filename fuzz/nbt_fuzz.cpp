// Status file reader: the gzip container and the tag stream inside it. The
// first byte chooses whether the rest is a whole file or a bare tag stream
// (most random bytes never get past the container's checks).
#include "patch/NBTClass.h"
#include "platform/Errors.h"
#include "storage/Gzip.h"

#include <cstdlib>

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    std::string tags;
    if (Data[0] & 1) {
        TReadOnlyMemStream src(in.data(), in.size());
        TMemoryStream out;
        try {
            GzipReadStream(src, out, kNBTMaxStream);
        } catch (const EVeskError&) {
            return 0;
        }
        tags = out.ToString();
    } else {
        tags.assign(in);
    }
    TNBTClass a;
    if (!a.ReadTagStream(tags)) {
        if (!a.Root()->List.empty()) abort(); // a failed read leaves an empty tree
        return 0;
    }
    // What was read writes out and reads back to the same tree.
    const std::string once = a.WriteTagStream();
    TNBTClass b;
    if (!b.ReadTagStream(once) || b.WriteTagStream() != once) abort();
    a.GetTag("Sys:patch_id");
    return 0;
}
