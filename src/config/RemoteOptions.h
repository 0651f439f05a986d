#pragma once
// The remote configuration file that the server publishes beside the
// patches: whether patching is allowed, where the patch files and the patch
// list are, and the announced checksums of the patcher and the client
// programs.
#include "config/lib_memini.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Hosts that serve the same files: the first key and its numbered
// alternatives 2 to this (file_url2, RootURL2, ...).
inline constexpr int cMaxHosts = 9;
// Patches downloaded at once ([Main] Connections): 1 to this, 3 when unset.
inline constexpr int cMaxConnections = 8;
inline constexpr int cDefaultConnections = 3;
// Further client programs ([Stars] clients): 0 to this.
inline constexpr int cMaxStars = 255;
// The keys of further program N: "client" N and one of these.
inline constexpr std::array<std::string_view, 3> cStarFields = {"_sum", "_Name", "_Path"};

// The keys of the remote configuration, by section, as the reader takes them
// and "vesk-tool remote check" knows them; compared without regard to case.
enum TRemoteValueKind : uint8_t {
    rvText,
    rvBool,        // a number (not 0: true), true or false
    rvURL,         // an address ending with "/", with numbered alternatives
    rvConnections, // 1 to cMaxConnections
    rvCount,       // 0 to cMaxStars further programs
};

struct TRemoteKeyRule {
    std::string_view Key;
    TRemoteValueKind Kind = rvText;
    bool Default = false;         // a Boolean's value when missing or not understood
    std::string_view KeptDefault; // what keeping that default means, for the checks
};

struct TRemoteSectionSchema {
    std::string_view Name; // as written in the file ("Main")
    std::span<const TRemoteKeyRule> Keys;
};

std::span<const TRemoteSectionSchema> RemoteSections();
// The key of a section for the reader; a key the table lacks throws
// std::logic_error, so the reader and the checks cannot drift apart.
const TRemoteKeyRule& RemoteKeyOf(std::string_view Section, std::string_view Key);
// The names a section's keys may be written with, in table order: a URL key
// is followed by its alternatives Key2 to Key<cMaxHosts>.
std::vector<std::string> RemoteKeyNames(const TRemoteSectionSchema& Section);

// A further client program kept up to date like the game client.
struct TStar {
    std::string Sum;  // CRC-32 as eight hexadecimal digits
    std::string Name; // file name relative to the program folder
    std::string Path; // path under FileURL of the archive that carries it
};
using TStars = std::vector<TStar>;

class TRemoteOptions : public TMemIni {
public:
    explicit TRemoteOptions(TStream& AData) : TMemIni(AData) {}

    // Reads the typed keys; run once, right after construction. Missing,
    // empty or unreadable values give the defaults.
    void Load();

    bool Allow() const { return fAllow; }
    const std::string& Policy_Msg() const { return fPolicy_Msg; }
    const std::string& FileURL() const { return fFileURL; }
    // The hosts of the patch files and the archives in the order they are
    // tried: file_url, then file_url2 to file_url9 as far as they are set,
    // each address once.
    const std::vector<std::string>& FileURLs() const { return fFileURLs; }
    bool ForceStart() const { return fForceStart; }
    // Patches downloaded at once: Connections= within 1 to cMaxConnections
    // (a value outside is taken as the nearest bound), cDefaultConnections
    // when it is missing or no number.
    int Connections() const { return fConnections; }
    const std::string& ClientSum() const { return fClientSum; }
    const std::string& ClientPath() const { return fClientPath; }
    const std::string& PatcherSum() const { return fPatcherSum; }
    const std::string& PatcherPath() const { return fPatcherPath; }
    const std::string& PatchList() const { return fPatchList; }
    uint8_t StarCount() const { return fStarCount; }
    const TStars& Stars() const { return fStars; }

private:
    bool fAllow = true;
    std::string fPolicy_Msg;
    std::string fFileURL;
    std::vector<std::string> fFileURLs;
    bool fForceStart = false;
    int fConnections = cDefaultConnections;
    std::string fClientSum;
    std::string fClientPath;
    std::string fPatcherSum;
    std::string fPatcherPath;
    std::string fPatchList;
    uint8_t fStarCount = 0;
    TStars fStars;
};

// A remote Boolean: a number (with the given decimal separator) is true when
// it is not 0; "true" and "false" in any letter case; anything else gives
// Default.
bool RemoteStrToBool(const std::string& Text, bool Default, const std::string& DecimalSeparator);

} // namespace vesk
