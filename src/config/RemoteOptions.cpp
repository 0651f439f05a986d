#include "config/RemoteOptions.h"

#include "config/Value.h"
#include "platform/CodePage.h"
#include "platform/UserLanguage.h"

#include <algorithm>
#include <unordered_map>

namespace vesk {

namespace {

// The section's key lines by upper-case key, the first line of a key winning.
class TKeyValues {
public:
    explicit TKeyValues(const TStrings& Lines) {
        for (const std::string& line : Lines) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                fMap.try_emplace(UpperAZ(line.substr(0, eq)), line.substr(eq + 1));
        }
    }
    std::string operator()(const std::string& Key) const {
        auto it = fMap.find(UpperAZ(Key));
        return it == fMap.end() ? std::string() : it->second;
    }

private:
    std::unordered_map<std::string, std::string> fMap;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number: optional sign, digits with at most one separator, an
// optional exponent. Sets NonZero when a mantissa digit is not 0.
bool ParseNumber(std::string_view s, std::string_view Sep, bool& NonZero) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false, sepSeen = false;
    NonZero = false;
    while (i < s.size()) {
        if (IsDigit(s[i])) {
            digits = true;
            NonZero = NonZero || s[i] != '0';
            ++i;
        } else if (!sepSeen && !Sep.empty() && s.substr(i, Sep.size()) == Sep) {
            sepSeen = true;
            i += Sep.size();
        } else {
            break;
        }
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !IsDigit(s[i])) return false;
        while (i < s.size() && IsDigit(s[i]))
            ++i;
    }
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i == s.size();
}

} // namespace

bool RemoteStrToBool(const std::string& Text, bool Default, const std::string& DecimalSeparator) {
    bool nonZero = false;
    if (ParseNumber(Text, DecimalSeparator, nonZero)) return nonZero;
    if (SameTextAZ(Text, "true")) return true;
    if (SameTextAZ(Text, "false")) return false;
    return Default;
}

void TRemoteOptions::Load() {
    const std::string sep = UserDecimalSeparator();
    TStrings lines;

    ReadSectionValues("Main", lines);
    TKeyValues main(lines);
    fAllow = RemoteStrToBool(main("allow"), true, sep);
    fPolicy_Msg = main("policy_msg");
    if (std::string url = TrimText(main("file_url")); !url.empty()) fFileURL = url;
    fFileURLs.clear();
    for (int n = 1; n <= cMaxHosts; ++n) {
        const std::string url = n == 1 ? fFileURL : TrimText(main("file_url" + std::to_string(n)));
        if (!url.empty() && std::find(fFileURLs.begin(), fFileURLs.end(), url) == fFileURLs.end())
            fFileURLs.push_back(url);
    }
    fForceStart = RemoteStrToBool(main("Force_Start"), false, sep);
    int32_t connections = 0;
    fConnections = !TryStrToInt(TrimText(main("Connections")), connections) ? cDefaultConnections
                   : connections < 1                                        ? 1
                                     : std::min<int32_t>(connections, cMaxConnections);

    ReadSectionValues("Patch", lines);
    TKeyValues patch(lines);
    fClientSum = TrimText(patch("ClientSum"));
    fPatcherSum = TrimText(patch("PatcherSum"));
    fClientPath = TrimText(patch("ClientPath"));
    fPatcherPath = TrimText(patch("PatcherPath"));
    fPatchList = TrimText(patch("PatchList"));

    ReadSectionValues("Stars", lines);
    TKeyValues stars(lines);
    int32_t count = 0;
    if (!TryStrToInt(stars("clients"), count)) count = 0;
    fStarCount = static_cast<uint8_t>(count < 0 ? 0 : count > 255 ? 255 : count);
    fStars.assign(fStarCount, TStar{});
    for (size_t n = 1; n <= fStars.size(); ++n) {
        const std::string prefix = "client" + std::to_string(n);
        fStars[n - 1].Sum = stars(prefix + "_sum");
        fStars[n - 1].Name = stars(prefix + "_Name");
        fStars[n - 1].Path = stars(prefix + "_Path");
    }
}

} // namespace vesk
