#pragma once
// Process-wide paths of the running program and small file helpers.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// Full path of the running executable (from /proc/self/exe).
const std::string& ExePath();
// Folder of ExePath, ending with "/": the program folder.
const std::string& AppDir();
// File name part of ExePath.
const std::string& ExeName();
// Sets the three paths from the given executable path (the entry point and
// tests call it; an empty path reads /proc/self/exe).
void SetAppPaths(const std::string& ExecutablePath = "");

// Turns backslashes into "/" (names inside archives keep backslashes; a path
// on disk is built with "/").
std::string ToDiskPath(std::string_view Name);
// Joins a folder and a relative name with exactly one "/" between them.
std::string JoinPath(const std::string& Dir, const std::string& Name);
std::string ExtractFileDir(const std::string& Path);  // without trailing "/"
std::string ExtractFileName(const std::string& Path); // after the last "/"
std::string ChangeFileExt(const std::string& Path, const std::string& Ext);

bool FileExists(const std::string& Path);      // a regular file (or a link to one)
bool DirectoryExists(const std::string& Path); // a folder
bool PathExists(const std::string& Path);      // anything, links not followed
int64_t FileSizeOf(const std::string& Path);   // -1 when missing
bool DeleteFile(const std::string& Path);
bool RenameFile(const std::string& From, const std::string& To); // replaces To
// Renames From to To unless To exists: 0 or the error number (EEXIST).
int RenameFileNoReplace(const std::string& From, const std::string& To);
bool ForceDirectories(const std::string& Dir);
// Makes the one folder Dir (its parent must exist): 0 or the error number
// (EEXIST when something of that name is there).
int MakeFolder(const std::string& Dir);
// Removes the folder Dir when it is empty.
bool RemoveEmptyFolder(const std::string& Dir);
bool CopyFileReplace(const std::string& From, const std::string& To);
// Makes a rename or a created file in Dir durable (fsync of the folder).
void SyncDirectory(const std::string& Dir);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& Dir);
// Lists the names in a folder ("." and ".." left out).
std::vector<std::string> ListDirectory(const std::string& Dir);

// A file is in use when it cannot be opened for reading and writing, or when
// another process holds an advisory lock on it. A missing file is not in use.
bool FileInUse(const std::string& Path);
// Whether another open file description holds an advisory lock on the file
// open at Fd.
bool HeldByLock(int Fd);

} // namespace vesk
