#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates a directory with all missing parents; true when it exists afterwards.
bool createDirectory(const std::string& path);
// Every entry below path, files and subdirectories alike, as full paths.
std::vector<std::string> listRecursive(const std::string& path);
// How many entries listRecursive would give, counted up to limit (no more
// is looked at) without making their paths.
std::size_t countRecursive(const std::string& path, std::size_t limit);
std::optional<std::uint64_t> fileSize(const std::string& path);
// What a folder holds: the sizes of every regular file below path, or with
// AllEntries what the file system reports for every entry below it
// (subfolders and links too, not the folder itself), which is the size the
// library records for a series.
enum class FolderCount { RegularFiles, AllEntries };
std::uint64_t folderSize(const std::string& path, FolderCount count = FolderCount::RegularFiles);
// Removes a file or a whole directory tree; true when nothing is left.
bool removeItem(const std::string& path);
std::optional<std::vector<char>> readFile(const std::string& path);
// Writes through a temporary file in the same folder that then replaces path.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size);

// Room for count open files at once: raises the soft limit as far as the
// hard one allows, and grows the descriptor table to that size in one step.
// A multi-threaded process pays a wait for every growth of that table, so a
// process calls this early, before its threads start, and the re-slicing's
// thousand files then cost no more than their creation.
void reserveOpenFiles(int count);

}  // namespace platform
