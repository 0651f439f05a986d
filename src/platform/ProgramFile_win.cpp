#include "platform/ProgramFile.h"

#include "platform/WinUtil.h"

namespace vesk {

// Windows runs any program file it may read: only the data must reach the
// disk before the rename, which MOVEFILE_WRITE_THROUGH makes durable
// before it returns.
bool PlaceProgram(const std::string& From, const std::string& To) {
    const std::wstring from = Widen(From);
    HANDLE h = CreateFileW(from.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool ok =
        GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        FlushFileBuffers(h);
    CloseHandle(h);
    return ok && MoveFileExW(from.c_str(), Widen(To).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace vesk
