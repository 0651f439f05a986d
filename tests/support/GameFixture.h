#pragma once
// Builders for whole patch runs: archives of every kind made with the
// project's own writers, remote configurations, patch lists, configuration
// containers, and readers that snapshot a game folder and its archives.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesktest {

using FileMap = std::map<std::string, std::string>; // name -> content

// A GRF archive holding Entries (names with backslashes, as inside archives).
void MakeGRF(const std::string& Path, const FileMap& Entries);
// Name -> content of every entry of a GRF archive; empty when it cannot open.
FileMap ReadGRF(const std::string& Path);

// A patch archive of the given version. TargetGRF empty: the default
// archive; ToFolder: the game folder is the target.
void MakeVeskPatch(const std::string& Path, uint16_t Version, const FileMap& Files,
                   const std::vector<std::string>& Deletions = {}, bool ToFolder = false,
                   const std::string& TargetGRF = "");
// An RGZ archive of Files (names with "/" or "\").
void MakeRGZ(const std::string& Path, const FileMap& Files);

// Relative path ("/" separators) -> content of every regular file under Dir,
// the folder's lock file left out.
FileMap ReadTree(const std::string& Dir);

struct RemoteIni {
    std::string FileURL;
    std::string PatchList = "patchlist.txt";
    bool Allow = true;
    std::string PolicyMsg;
    bool ForceStart = false;
    std::string Connections; // written only when set
    std::string PatcherSum, PatcherPath, ClientSum, ClientPath;
    struct Star {
        std::string Name, Sum, Path;
    };
    std::vector<Star> Stars;
    std::string Text() const;
};

struct ConfigIni {
    std::string RootURL;
    std::string RemoteConfigFile = "remote.ini";
    std::string StatusFile = "status.dat";
    std::string DefaultGRF = "data.grf";
    std::string ClientEXE = "game.sh";
    std::string ClientParameter;
    std::string UpdateKey; // written only when set
    std::string Text() const;
};

// The language files that give the status texts in English.
FileMap LanguageFiles();

// Writes a configuration container holding "config.ini" (ConfigText), an
// empty "Scripts/main.js" and, unless Language is false, the language files.
void MakeContainer(const std::string& Path, const std::string& ConfigText, bool Language = true);

// The checksum text (eight upper-case hex digits) of a file.
std::string FileSum(const std::string& Path);
// The same for a file that would hold Content.
std::string ContentSum(const std::string& Content);

// Bytes a `vesk-tool run --verbose` fetched of the file Name, over all its
// attempts, read from the run's error output Err.
int64_t BytesOf(const std::string& Err, const std::string& Name);

} // namespace vesktest
