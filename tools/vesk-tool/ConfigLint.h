#pragma once
// The warnings of "vesk-tool config check": mistakes in "config.ini", the
// language files and the scripts that the patcher itself passes over in
// silence (text cut short, keys nobody reads, hooks and colours it does not
// understand, files the configuration names but nobody ships).
#include "Inspect.h"

#include <string>
#include <vector>

namespace vesk {
class TConfStream;
class TEmbedOptions;
class TModularEngine;
} // namespace vesk

namespace vesktool {

// Where the files a configuration names are looked for: the entries of a
// container (loose files do not count, they would not ship), or the files
// under a folder.
class TSkinFiles {
public:
    explicit TSkinFiles(vesk::TConfStream& Container);
    explicit TSkinFiles(std::string Folder);

    // Name with "/" or "\" between folders, compared byte for byte.
    bool Has(const std::string& Name) const;
    // A name that exists and differs from Name only in letter case, or "".
    std::string OtherCase(const std::string& Name) const;
    bool Read(const std::string& Name, std::string& Out) const;
    // "the container" or "the folder DIR".
    std::string Where() const;

private:
    vesk::TConfStream* fContainer = nullptr;
    std::string fFolder;
};

struct TConfigLintOptions {
    std::string Label;       // how the file is named in warnings ("config.ini")
    bool IsConfigIni = true; // false: a language map or language file on its own
    std::string AppDir;      // the program folder music is looked for in
    const TSkinFiles* Files; // where pictures, language files and scripts are looked for
};

// Warns about a configuration-language file that parsed (Parsed, from the
// text of Bytes): the reader's own diagnostics, then what the sections hold.
// For "config.ini" (Options set) also about the files it names, the language
// files and the scripts.
void LintConfiguration(const vesk::TModularEngine& Parsed, const std::string& Bytes,
                       const vesk::TEmbedOptions* Options, const TConfigLintOptions& Lint,
                       TWarnings& Warnings);

} // namespace vesktool
