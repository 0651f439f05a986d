#pragma once
// Enumerations and callback shared by every storage. The byte values of
// TVeskFileFlag and TVeskDataType are stored in patch archives.
#include "platform/Streams.h"

#include <cstdint>
#include <functional>

namespace vesk {

// Reason of a storage's last failed operation.
enum TStorageError : uint8_t {
    seSuccess,
    seFileNotFound,
    seFileInUse,
    seInvalidFile,
    seInvalidWatermark,
    seInvalidVersion,
    seDataCorrupt,
    seFileChanged,
    seInvalidOperation,
    seInternalError,
    seOpenFailed,
    // Past the values every stored or shown table knows: writing into the
    // game folder or an archive failed (full disk, quota, permission).
    seWriteFailed,
    // The caller stopped the application between two entries.
    seCancelled,
};

// What an entry of a patch does to its target.
enum TVeskFileFlag : uint8_t {
    ftAdd = 0,    // carries content to write
    ftDelete = 1, // names a file to remove; no content
};

// Where the entries of an archive belong when it is applied.
enum TVeskDataType : uint8_t {
    dtFile = 0, // files of the game folder
    dtGRF = 1,  // entries inside a GRF archive
};

// Called once per entry by ExtractAll. Name is valid during the call only.
// With Raw, Data holds the stored zlib stream and Size the inflated length;
// without, Data holds the plain content and Size its length. Data is
// positioned at 0. Returning false stops the walk.
using TExtractCallBack = std::function<bool(const char* Name, uint32_t Size, TVeskFileFlag FileFlag,
                                            bool Raw, TStream& Data)>;

} // namespace vesk
