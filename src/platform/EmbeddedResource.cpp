#include "platform/EmbeddedResource.h"

#include "platform/Paths.h"
#include "platform/Streams.h"

#include <cstring>
#include <sys/stat.h>
#ifdef _WIN32
#include "platform/WinUtil.h"
#endif

namespace vesk {

namespace {
// The container appended to the file f, told by the trailer at its end.
bool FindAppendedContainer(TStream& f, int64_t& Offset, int64_t& Length) {
    int64_t size = f.Size();
    if (size < kResourceTrailerSize) return false;
    f.SetPosition(size - kResourceTrailerSize);
    uint64_t off = f.ReadLE<uint64_t>();
    uint64_t len = f.ReadLE<uint64_t>();
    char magic[8];
    f.ReadBuffer(magic, 8);
    if (std::memcmp(magic, kResourceMagic, 8) != 0) return false;
    uint64_t limit = static_cast<uint64_t>(size - kResourceTrailerSize);
    if (off > limit || len > limit - off || off + len != limit) return false;
    Offset = static_cast<int64_t>(off);
    Length = static_cast<int64_t>(len);
    return true;
}

#ifdef _WIN32
// A Windows program carries its container as the RCDATA resource "CONFIG".
const wchar_t* const kResourceName = L"CONFIG";
const wchar_t* const kRcData = MAKEINTRESOURCEW(10);

bool IsWindowsProgram(const std::string& File) {
    try {
        TFileStream f(File, fmOpenRead);
        char mz[2] = {};
        return f.Read(mz, 2) == 2 && mz[0] == 'M' && mz[1] == 'Z';
    } catch (const EVeskError&) {
        return false;
    }
}

// Where the resource's bytes lie in the file: loaded as a data file, a
// program is mapped as it lies on disk, so an address in the mapping less
// the mapping's start is an offset in the file.
bool FindProgramResource(const std::string& ExeFile, int64_t& Offset, int64_t& Length) {
    HMODULE m = LoadLibraryExW(Widen(ExeFile).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!m) return false;
    bool found = false;
    if (HRSRC r = FindResourceW(m, kResourceName, kRcData)) {
        const DWORD size = SizeofResource(m, r);
        HGLOBAL g = LoadResource(m, r);
        const void* at = g ? LockResource(g) : nullptr;
        // The low bits of a data file's handle mark it as one.
        const auto base = reinterpret_cast<uintptr_t>(m) & ~uintptr_t(3);
        if (at && size > 0) {
            Offset = int64_t(reinterpret_cast<uintptr_t>(at) - base);
            Length = size;
            found = true;
        }
    }
    FreeLibrary(m);
    return found;
}

bool EmbedProgramResource(const std::string& ExeFile, const std::string& ContainerFile,
                          const std::string& OutFile, std::string& Error) {
    TMemoryStream conf;
    conf.LoadFromFile(ContainerFile);
    const std::string tmp = OutFile + ".part";
    {
        // The program without a container an older embed appended to it.
        TFileStream exe(ExeFile, fmOpenRead);
        int64_t keep = exe.Size(), off = 0, len = 0;
        if (FindAppendedContainer(exe, off, len)) keep = off;
        TFileStream out(tmp, fmCreate);
        exe.SetPosition(0);
        if (keep) out.CopyFrom(exe, keep);
    }
    HANDLE h = BeginUpdateResourceW(Widen(tmp).c_str(), FALSE);
    const bool ok =
        h &&
        UpdateResourceW(h, kRcData, kResourceName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                        conf.Memory(), DWORD(conf.Size())) &&
        EndUpdateResourceW(h, FALSE);
    if (h && !ok) EndUpdateResourceW(h, TRUE);
    // The update wrote through a handle of its own: make it durable too.
    if (ok) TFileStream(tmp, fmOpenReadWrite).Flush();
    if (!ok || !RenameFile(tmp, OutFile)) {
        DeleteFile(tmp);
        Error = "cannot write " + OutFile;
        return false;
    }
    return true;
}
#endif
} // namespace

bool FindEmbeddedResource(const std::string& ExeFile, int64_t& Offset, int64_t& Length) {
#ifdef _WIN32
    if (FindProgramResource(ExeFile, Offset, Length)) return true;
#endif
    try {
        TFileStream f(ExeFile, fmOpenRead);
        return FindAppendedContainer(f, Offset, Length);
    } catch (const EVeskError&) {
        return false;
    }
}

bool EmbedResource(const std::string& ExeFile, const std::string& ContainerFile,
                   const std::string& OutFile, std::string& Error) {
    try {
#ifdef _WIN32
        if (IsWindowsProgram(ExeFile))
            return EmbedProgramResource(ExeFile, ContainerFile, OutFile, Error);
#endif
        int64_t oldOff = 0, oldLen = 0;
        bool had = FindEmbeddedResource(ExeFile, oldOff, oldLen);
        TFileStream exe(ExeFile, fmOpenRead);
        TFileStream conf(ContainerFile, fmOpenRead);
        int64_t exeLen = had ? oldOff : exe.Size();
        std::string tmp = OutFile + ".part";
        {
            TFileStream out(tmp, fmCreate);
            exe.SetPosition(0);
            if (exeLen) out.CopyFrom(exe, exeLen);
            int64_t confLen = conf.Size();
            conf.SetPosition(0);
            if (confLen) out.CopyFrom(conf, confLen);
            out.WriteLE<uint64_t>(static_cast<uint64_t>(exeLen));
            out.WriteLE<uint64_t>(static_cast<uint64_t>(confLen));
            out.WriteBuffer(kResourceMagic, 8);
            out.Flush();
        }
#ifndef _WIN32
        ::chmod(tmp.c_str(), 0755);
#endif
        if (!RenameFile(tmp, OutFile)) {
            DeleteFile(tmp);
            Error = "cannot write " + OutFile;
            return false;
        }
        return true;
    } catch (const EVeskError& e) {
        Error = e.what();
        return false;
    }
}

} // namespace vesk
