/*
 * Builds the fixtures a patch-run test needs and reads back what a run left. Archives are made by
 * writing the files into a temporary staging folder and handing that list to the project's own
 * GRF, patch and RGZ writers. The readers turn a GRF archive or a folder tree back into a
 * name-to-content map, so a test compares maps. The text builders produce the remote configuration
 * and "config.ini", MakeContainer packs such text with the language files, and the remaining
 * helpers give CRC-32 checksums as text and sum fetched bytes from a verbose run's error output.
 */
#include "GameFixture.h"

#include "TestSupport.h"
#include "config/ConfWriter.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "storage/Crc32.h"
#include "storage/StorageGRF.h"
#include "storage/VeskWriter.h"

#include <cstdio>
#include <dirent.h>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>

namespace vesktest {

void MakeGRF(const std::string& Path, const FileMap& Entries) {
    // The parent folder must exist before Open creates the archive in it.
    vesk::ForceDirectories(vesk::ExtractFileDir(Path));
    vesk::TStorageGRF grf;
    if (!grf.Open(Path)) throw std::runtime_error("cannot create GRF " + Path);
    for (const auto& [name, data] : Entries) {
        vesk::TReadOnlyMemStream s(data.data(), data.size());
        // Any entry that cannot be added throws, so a test never goes on with a partial archive.
        if (!grf.Add(name, s)) throw std::runtime_error("cannot add " + name);
    }
    grf.Save();
    grf.Close();
}

FileMap ReadGRF(const std::string& Path) {
    FileMap out;
    // A missing file, or one that will not open, gives an empty map, which a test can compare with
    // {} to mean "no archive".
    if (!vesk::FileExists(Path)) return out;
    vesk::TStorageGRF grf;
    if (!grf.Open(Path)) return out;
    std::vector<std::string> names;
    // The walk only records each name and returns true to go on; the contents are read afterwards,
    // one ExtractToString per name.
    grf.ExtractAll([&](const char* Name, uint32_t, vesk::TVeskFileFlag, bool, vesk::TStream&) {
        names.emplace_back(Name);
        return true;
    });
    for (const auto& name : names) {
        std::string data;
        // A failed entry stays in the map with the "<unreadable>" marker instead of dropping out,
        // so a comparison shows it.
        if (!grf.ExtractToString(name, data)) data = "<unreadable>";
        out[name] = data;
    }
    grf.Close();
    return out;
}

namespace {
// Writes Files into a fresh staging folder and lists them as the writers
// expect them.
struct Staging {
    TempDir dir;
    std::vector<vesk::TTreeFile> files;
    // Backslashes become "/" only for the path on disk; the list keeps the name as given, so
    // "data\\a.txt" is written at dir/data/a.txt but listed as "data\\a.txt". The folder must
    // outlive the writer's reading of the files, which is why each maker holds its Staging until
    // the write returns.
    explicit Staging(const FileMap& Files) {
        for (const auto& [name, data] : Files) {
            std::string rel = name;
            for (char& c : rel)
                if (c == '\\') c = '/';
            WriteFile(dir / rel, data);
            files.push_back({name, dir / rel});
        }
    }
};
} // namespace

void MakeVeskPatch(const std::string& Path, uint16_t Version, const FileMap& Files,
                   const std::vector<std::string>& Deletions, bool ToFolder,
                   const std::string& TargetGRF) {
    Staging st(Files);
    vesk::ForceDirectories(vesk::ExtractFileDir(Path));
    vesk::TVeskWriteOptions o;
    o.Version = Version;
    o.TargetType = ToFolder ? vesk::dtFile : vesk::dtGRF;
    o.TargetGRF = TargetGRF;
    vesk::WriteVeskArchive(Path, o, st.files, Deletions);
}

void MakeRGZ(const std::string& Path, const FileMap& Files) {
    Staging st(Files);
    vesk::ForceDirectories(vesk::ExtractFileDir(Path));
    vesk::WriteRGZArchive(Path, st.files);
}

namespace {
// Depth-first; keys are built from Prefix with "/" separators, so Dir/a/b.txt becomes "a/b.txt". A
// folder that cannot be opened adds nothing.
void Walk(const std::string& Dir, const std::string& Prefix, FileMap& Out) {
    DIR* d = opendir(Dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = Dir + "/" + name;
        struct stat st {};
        // lstat keeps symbolic links from being followed; they, and anything that is neither a
        // folder nor a regular file, are left out, as is an entry gone before it is examined.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            Walk(path, Prefix + name + "/", Out);
        else if (S_ISREG(st.st_mode))
            Out[Prefix + name] = ReadFile(path);
    }
    closedir(d);
}
} // namespace

FileMap ReadTree(const std::string& Dir) {
    FileMap out;
    Walk(Dir, "", out);
    // The lock file a run (or an apply) holds the folder with is no game file.
    out.erase(vesk::kFolderLockName);
    return out;
}

// Optional keys are written only when set; values are not quoted, unlike in ConfigIni::Text.
std::string RemoteIni::Text() const {
    std::string s = "[Main]\n";
    s += std::string("allow=") + (Allow ? "true" : "false") + "\n";
    if (!PolicyMsg.empty()) s += "policy_msg=" + PolicyMsg + "\n";
    s += "file_url=" + FileURL + "\n";
    if (ForceStart) s += "Force_Start=true\n";
    if (!Connections.empty()) s += "Connections=" + Connections + "\n";
    s += "[Patch]\n";
    s += "PatchList=" + PatchList + "\n";
    s += "PatcherSum=" + PatcherSum + "\nPatcherPath=" + PatcherPath + "\n";
    s += "ClientSum=" + ClientSum + "\nClientPath=" + ClientPath + "\n";
    // Stars are numbered from 1: with two of them, clients=2 is followed by client1_Name through
    // client2_Path.
    s += "[Stars]\nclients=" + std::to_string(Stars.size()) + "\n";
    for (size_t i = 0; i < Stars.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        s += "client" + n + "_Name=" + Stars[i].Name + "\n";
        s += "client" + n + "_sum=" + Stars[i].Sum + "\n";
        s += "client" + n + "_Path=" + Stars[i].Path + "\n";
    }
    return s;
}

// Every value is written in single quotes; UpdateKey gets a line only when it is not empty.
std::string ConfigIni::Text() const {
    return "[Config:Main]\n"
           "RootURL='" +
           RootURL +
           "'\n"
           "RemoteConfigFile='" +
           RemoteConfigFile +
           "'\n"
           "StatusFile='" +
           StatusFile +
           "'\n"
           "DefaultGRF='" +
           DefaultGRF +
           "'\n"
           "ClientEXE='" +
           ClientEXE +
           "'\n"
           "ClientParameter='" +
           ClientParameter + "'\n" + (UpdateKey.empty() ? "" : "UpdateKey='" + UpdateKey + "'\n");
}

// The same keys as kTexts in EngineSupport.h, though getting_info reads "Getting information"
// here.
FileMap LanguageFiles() {
    return {
        {"LanguageMap.ini", "[LangMap]\nlid1033='Default.ini'\n"},
        {"Languages/Default.ini", "[Language]\n"
                                  "getting_info='Getting information'\n"
                                  "update_patcher='Updating patcher'\n"
                                  "update_client='Updating client'\n"
                                  "update_failed='Update failed'\n"
                                  "saving_res='Saving resources'\n"
                                  "getting_file='Getting %s'\n"
                                  "failed_to_get='Failed to get %s'\n"
                                  "failed_to_communicate='Failed to communicate'\n"
                                  "LangPatchingComplete='Patching complete'\n"},
    };
}

void MakeContainer(const std::string& Path, const std::string& ConfigText, bool Language) {
    vesk::TConfWriter w;
    w.AddData("config.ini", ConfigText);
    // The patcher runs "main.js" at every start and cannot start without it.
    w.AddData("Scripts/main.js", "// No script work for this patcher.\n");
    // Leaving the language files out lets a test build a container without them.
    if (Language)
        for (const auto& [name, data] : LanguageFiles())
            w.AddData(name, data);
    w.SaveToFile(Path);
}

std::string FileSum(const std::string& Path) {
    char buf[16];
    // "%08X" pads to eight upper-case hex digits: a CRC of 0x1A2B gives "00001A2B".
    std::snprintf(buf, sizeof buf, "%08X", vesk::FileCRC32(Path));
    return buf;
}

std::string ContentSum(const std::string& Content) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", vesk::CRC32(Content));
    return buf;
}

int64_t BytesOf(const std::string& Err, const std::string& Name) {
    const std::regex line("fetch(?:ed)? [^\n]*/" + Name + ": (?:status|reply) \\d+, (\\d+) bytes");
    int64_t sum = 0;
    for (std::sregex_iterator it(Err.begin(), Err.end(), line), end; it != end; ++it)
        sum += std::stoll((*it)[1]);
    return sum;
}

} // namespace vesktest
