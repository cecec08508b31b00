#include "import/Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <vector>

#include "import/DiskScan.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace import {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;

// A reader for the formats people hand around with images. Not "all": the
// text-based formats (mtree) would take any text file for an archive, and
// some filters would start outside programs.
ArchiveReader openReader(const std::string& path) {
  ArchiveReader a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_lzma(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_compress(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_7zip(a.get());
  archive_read_support_format_cpio(a.get());
  archive_read_support_format_iso9660(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

// Room left on the volume after unpacking, so that an archive that unpacks
// to more than it said cannot fill the disk the library lives on.
constexpr std::uintmax_t kReserveBytes = 256ull << 20;

bool fits(const fs::path& folder, la_int64_t size) {
  std::error_code ec;
  const auto space = fs::space(folder, ec);
  if (ec) return true;  // cannot tell: the writes will say
  return space.available > kReserveBytes + static_cast<std::uintmax_t>(std::max<la_int64_t>(size, 0));
}

std::string errorText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

bool isRegularFile(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) && !archive_entry_symlink(entry);
}

// Copies the data of the current entry into target. An entry that does not
// start like DICOM keeps only its start (enough for the scan to count it):
// a gigabyte of zeros is never unpacked.
platform::Outcome writeEntry(archive* a, const std::string& target, std::stop_token stop) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return platform::Outcome::failure(platform::OutcomeKind::Disk, "Could not create " + target);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::vector<unsigned char> head;  // the entry's first bytes, until judged
  bool judged = false;
  for (;;) {
    if (stop.stop_requested()) return platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Cancelled");
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return platform::Outcome::failure(platform::OutcomeKind::BadData, "The archive is damaged: " + errorText(a));
    // Sparse entries may skip ahead; seek keeps the holes as zeros.
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
    if (!out) return platform::Outcome::failure(platform::OutcomeKind::Disk, "Could not write " + target);
    if (!judged) {
      if (offset != la_int64_t(head.size())) head.resize(std::size_t(offset), 0);
      const auto* bytes = static_cast<const unsigned char*>(block);
      head.insert(head.end(), bytes, bytes + std::min(size, kDicomStartBytes));
      if (head.size() >= kDicomStartBytes) {
        judged = true;
        if (!startsLikeDicom(head.data(), head.size())) break;
      }
    }
  }
  out.close();
  if (!out) return platform::Outcome::failure(platform::OutcomeKind::Disk, "Could not write " + target);
  return platform::Outcome::success();
}

}  // namespace

namespace {

// The process that made a temporary folder of ours, from its name
// "tavrin-<tag>-<pid>-XXXXXX"; none for any other name.
std::optional<pid_t> makerOf(const std::string& name) {
  if (name.rfind("tavrin-", 0) != 0 || name.size() < 7 + 1 + 1 + 1 + 6) return std::nullopt;
  const std::size_t random = name.size() - 6;
  if (name[random - 1] != '-') return std::nullopt;
  const std::size_t pidStart = name.rfind('-', random - 2);
  if (pidStart == std::string::npos || pidStart < 7 || pidStart + 1 >= random - 1) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = pidStart + 1; i < random - 1; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 100000000) return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

}  // namespace

int removeStaleTemporaryFolders(const std::string& base) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = makerOf(it->path().filename().string());
    struct stat st {};
    if (!pid || *pid == ::getpid() || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    // Its maker is gone (killed before it could clean up).
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    platform::logf("removing a temporary folder left behind: %s", it->path().c_str());
    if (platform::removeItem(it->path().string())) ++removed;
  }
  return removed;
}

void removeStaleTemporaryFoldersOnce() {
  static std::once_flag swept;
  std::call_once(swept, [] {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (!ec) removeStaleTemporaryFolders(base.string());
  });
}

std::unique_ptr<TemporaryFolder> TemporaryFolder::create(const std::string& tag) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return nullptr;
  removeStaleTemporaryFoldersOnce();
  std::string pattern = (base / ("tavrin-" + tag + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return nullptr;
  return std::unique_ptr<TemporaryFolder>(new TemporaryFolder(buffer.data()));
}

TemporaryFolder::~TemporaryFolder() { platform::removeItem(path_); }

std::string safeEntryPath(const std::string& entryName) {
  if (entryName.empty() || entryName.front() == '/' || entryName.front() == '\\') return {};
  std::string out;
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    // A drive letter ("C:") makes the name absolute on Windows.
    if (out.empty() && part.size() == 2 && part[1] == ':') return false;
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    part.clear();
    return true;
  };
  for (const char c : entryName) {
    if (c == '/' || c == '\\') {
      if (!flush()) return {};
    } else if (c == '\0') {
      return {};
    } else {
      part += c;
    }
  }
  if (!flush()) return {};
  return out;
}

bool isArchive(const std::string& path) {
  auto a = openReader(path);
  if (!a) return false;
  archive_entry* entry = nullptr;
  return archive_read_next_header(a.get(), &entry) == ARCHIVE_OK;
}

ExtractResult extractArchive(const std::string& archivePath, const std::string& folder, std::stop_token stop,
                             const std::function<void(int)>& progress) {
  ExtractResult result;
  auto a = openReader(archivePath);
  if (!a) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::BadData,
                                                "\"" + archivePath + "\" is not an archive that can be read");
    return result;
  }
  const fs::path root(folder);
  archive_entry* entry = nullptr;
  for (;;) {
    if (stop.stop_requested()) {
      result.outcome = platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Cancelled");
      return result;
    }
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      result.outcome =
          platform::Outcome::failure(platform::OutcomeKind::BadData, "The archive is damaged: " + errorText(a.get()));
      return result;
    }
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // folders come with their files
    const std::string relative = name ? safeEntryPath(name) : std::string();
    if (relative.empty() || !isRegularFile(entry)) {
      platform::logf("archive entry refused: %s", name ? name : "(no name)");
      ++result.refused;
      continue;
    }
    const fs::path target = root / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A file of an earlier entry where this one needs a folder, or the like.
    if (ec || fs::is_symlink(target, ec) || fs::is_directory(target)) {
      ++result.refused;
      continue;
    }
    if (!fits(root, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0)) {
      result.outcome = platform::Outcome::failure(platform::OutcomeKind::Disk,
                                                  "Not enough free space to unpack \"" + archivePath + "\"");
      return result;
    }
    if (auto written = writeEntry(a.get(), target.string(), stop); !written) {
      result.outcome = written;
      return result;
    }
    ++result.files;
    if (progress) progress(result.files);
  }
  return result;
}

}  // namespace import
