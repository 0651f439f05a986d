/*
 * Reads the remote options from the Main, Patch and Stars sections into TRemoteOptions fields.
 * TKeyValues splits each section's lines at the first "=" into a map keyed by the upper-cased key.
 * It answers only for keys in the kSections table, which RemoteKeyOf searches, throwing
 * logic_error for a key it lacks. Booleans go through RemoteStrToBool with the user's decimal
 * separator. URL keys also take numbered alternatives up to cMaxHosts, and Stars entries are read
 * through keys built as "client" N plus a field name.
 */
#include "config/RemoteOptions.h"

#include "config/Value.h"
#include "platform/CodePage.h"
#include "platform/UserLanguage.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace vesk {

namespace {

// The section's key lines by upper-case key, the first line of a key winning.
// Keys are asked for by their entry in the section's table (a URL key with
// the number of an alternative), so the reader takes no key the checks lack.
class TKeyValues {
public:
    TKeyValues(const TStrings& Lines, std::string_view Section) : fSection(Section) {
        for (const std::string& line : Lines) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                fMap.try_emplace(UpperAZ(line.substr(0, eq)), line.substr(eq + 1));
        }
    }
    std::string operator()(std::string_view Key, int Alternative = 1) const {
        // Throws for a key missing from the table. An alternative above 1 changes only URL keys:
        // ("file_url", 3) reads FILE_URL3.
        const TRemoteKeyRule& k = RemoteKeyOf(fSection, Key);
        return Raw(Alternative > 1 && k.Kind == rvURL
                       ? std::string(k.Key) + std::to_string(Alternative)
                       : std::string(k.Key));
    }
    // A key outside the table: those of the further programs ("client1_sum").
    std::string Raw(const std::string& Key) const {
        auto it = fMap.find(UpperAZ(Key));
        return it == fMap.end() ? std::string() : it->second;
    }

private:
    std::string_view fSection;
    std::unordered_map<std::string, std::string> fMap;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number: optional sign, digits with at most one separator, an
// optional exponent. Sets NonZero when a mantissa digit is not 0.
bool ParseNumber(std::string_view s, std::string_view Sep, bool& NonZero) {
    // Spaces are allowed before and after the number, and the separator may be several characters
    // long. With Sep "," the text "0,5" passes with NonZero true, "0,0" passes with NonZero false,
    // and "1.5" fails.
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

// The Default of allow is true and that of Force_Start is false. Load uses these when the text is
// neither a number nor true/false.
constexpr TRemoteKeyRule kMain[] = {
    {"allow", rvBool, true, "patching stays allowed"},
    {"policy_msg"},
    {"file_url", rvURL},
    {"Force_Start", rvBool, false, "patching goes on as usual"},
    {"Connections", rvConnections},
};
constexpr TRemoteKeyRule kPatch[] = {
    {"ClientSum"}, {"ClientPath"}, {"PatcherSum"}, {"PatcherPath"}, {"PatchList"}};
// Besides clients, the keys "client" N cStarFields for N up to clients.
constexpr TRemoteKeyRule kStars[] = {{"clients", rvCount}};

constexpr TRemoteSectionSchema kSections[] = {
    {"Main", kMain}, {"Patch", kPatch}, {"Stars", kStars}};

} // namespace

std::span<const TRemoteSectionSchema> RemoteSections() {
    return kSections;
}

const TRemoteKeyRule& RemoteKeyOf(std::string_view Section, std::string_view Key) {
    for (const TRemoteSectionSchema& s : kSections)
        if (s.Name == Section)
            for (const TRemoteKeyRule& k : s.Keys)
                if (SameTextAZ(k.Key, Key)) return k;
    throw std::logic_error("no remote key [" + std::string(Section) + "] " + std::string(Key));
}

std::vector<std::string> RemoteKeyNames(const TRemoteSectionSchema& Section) {
    std::vector<std::string> out;
    for (const TRemoteKeyRule& k : Section.Keys) {
        out.emplace_back(k.Key);
        // A URL key is listed together with its numbered forms, such as file_url, file_url2 and
        // onward up to cMaxHosts.
        if (k.Kind == rvURL)
            for (int n = 2; n <= cMaxHosts; ++n)
                out.push_back(std::string(k.Key) + std::to_string(n));
    }
    return out;
}

bool RemoteStrToBool(const std::string& Text, bool Default, const std::string& DecimalSeparator) {
    bool nonZero = false;
    // A number wins over the words: "0" and "0,0" give false and "2" gives true. Only text that is
    // neither a number nor true/false gives Default.
    if (ParseNumber(Text, DecimalSeparator, nonZero)) return nonZero;
    if (SameTextAZ(Text, "true")) return true;
    if (SameTextAZ(Text, "false")) return false;
    return Default;
}

void TRemoteOptions::Load() {
    const std::string sep = UserDecimalSeparator();
    TStrings lines;

    ReadSectionValues("Main", lines);
    const TKeyValues main(lines, "Main");
    fAllow = RemoteStrToBool(main("allow"), RemoteKeyOf("Main", "allow").Default, sep);
    fPolicy_Msg = main("policy_msg");
    // An empty file_url leaves fFileURL as it was.
    if (std::string url = TrimText(main("file_url")); !url.empty()) fFileURL = url;
    fFileURLs.clear();
    // The list is built from fFileURL and then file_url2 onward, trimmed, in order, with empty and
    // repeated URLs dropped.
    for (int n = 1; n <= cMaxHosts; ++n) {
        const std::string url = n == 1 ? fFileURL : TrimText(main("file_url", n));
        if (!url.empty() && std::find(fFileURLs.begin(), fFileURLs.end(), url) == fFileURLs.end())
            fFileURLs.push_back(url);
    }
    fForceStart =
        RemoteStrToBool(main("Force_Start"), RemoteKeyOf("Main", "Force_Start").Default, sep);
    int32_t connections = 0;
    // Text that is not an integer gives cDefaultConnections, a value below 1 becomes 1, and a
    // value above cMaxConnections becomes that maximum. For example, "0" gives 1.
    fConnections = !TryStrToInt(TrimText(main("Connections")), connections) ? cDefaultConnections
                   : connections < 1                                        ? 1
                                     : std::min<int32_t>(connections, cMaxConnections);

    ReadSectionValues("Patch", lines);
    const TKeyValues patch(lines, "Patch");
    fClientSum = TrimText(patch("ClientSum"));
    fPatcherSum = TrimText(patch("PatcherSum"));
    fClientPath = TrimText(patch("ClientPath"));
    fPatcherPath = TrimText(patch("PatcherPath"));
    fPatchList = TrimText(patch("PatchList"));

    ReadSectionValues("Stars", lines);
    const TKeyValues stars(lines, "Stars");
    int32_t count = 0;
    // A clients value that is not an integer counts as 0, and the count is clamped to 0..cMaxStars
    // before fStars is refilled with empty entries.
    if (!TryStrToInt(stars("clients"), count)) count = 0;
    fStarCount = static_cast<uint8_t>(std::clamp(count, 0, cMaxStars));
    fStars.assign(fStarCount, TStar{});
    // These keys are outside the table, so they are read through Raw. The first star reads client1
    // followed by each of the three field names in cStarFields.
    for (size_t n = 1; n <= fStars.size(); ++n) {
        const std::string prefix = "client" + std::to_string(n);
        fStars[n - 1].Sum = stars.Raw(prefix + std::string(cStarFields[0]));
        fStars[n - 1].Name = stars.Raw(prefix + std::string(cStarFields[1]));
        fStars[n - 1].Path = stars.Raw(prefix + std::string(cStarFields[2]));
    }
}

} // namespace vesk
