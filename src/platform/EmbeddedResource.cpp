#include "platform/EmbeddedResource.h"

#include "platform/Paths.h"
#include "platform/Streams.h"

#include <cstring>
#include <sys/stat.h>

namespace vesk {

bool FindEmbeddedResource(const std::string& ExeFile, int64_t& Offset, int64_t& Length) {
    try {
        TFileStream f(ExeFile, fmOpenRead);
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
    } catch (const EVeskError&) {
        return false;
    }
}

bool EmbedResource(const std::string& ExeFile, const std::string& ContainerFile,
                   const std::string& OutFile, std::string& Error) {
    try {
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
        ::chmod(tmp.c_str(), 0755);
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
