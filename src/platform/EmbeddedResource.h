#pragma once
// The configuration container appended to the program file. Layout at the end
// of the file: container bytes, then a 24-byte trailer: offset (uint64 LE),
// length (uint64 LE) and the magic "VESKCONF".
#include <cstdint>
#include <string>

namespace vesk {

inline constexpr char kResourceMagic[8] = {'V', 'E', 'S', 'K', 'C', 'O', 'N', 'F'};
inline constexpr int64_t kResourceTrailerSize = 24;

// Finds the appended container of an executable file; false when it has none
// or the trailer does not describe a range inside the file.
bool FindEmbeddedResource(const std::string& ExeFile, int64_t& Offset, int64_t& Length);

// Writes OutFile: ExeFile (without any container it already carries) followed
// by ContainerFile and the trailer; the result is executable. Returns false
// with a message in Error on failure.
bool EmbedResource(const std::string& ExeFile, const std::string& ContainerFile,
                   const std::string& OutFile, std::string& Error);

} // namespace vesk
