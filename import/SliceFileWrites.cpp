/*
 * Sizes memory bands, writes many buffers at one offset with repeated pwritev calls, and creates
 * and resizes the numbered output files of a reformat.
 */
#include "import/SliceFileWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "model/StorageLayout.h"

namespace import {

int bandSize(int most, std::size_t bytesEach) {
  // A 512 x 512 slice of 2-byte samples is 524288 bytes, so 24 of them fit the 12 MiB limit; a
  // bytesEach of zero counts as one.
  const std::size_t fit = bytesEach > 0 ? kMaxBandBytes / bytesEach : 1;
  return std::max(1, int(std::min<std::size_t>(fit, std::size_t(std::max(most, 1)))));
}

bool writeAllAt(int fd, std::vector<iovec>& buffers, off_t offset) {
  std::size_t first = 0;
  while (first < buffers.size()) {
    // pwritev takes at most IOV_MAX buffers a call, so longer vectors go in turns.
    const int chunk = int(std::min<std::size_t>(buffers.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, buffers.data() + first, chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure, else the loop would never end.
    if (n <= 0) return false;
    offset += n;
    // Steps over what was written, part of a buffer too.
    for (std::size_t left = std::size_t(n); left > 0;) {
      iovec& b = buffers[first];
      const std::size_t used = std::min(left, b.iov_len);
      b.iov_base = static_cast<char*>(b.iov_base) + used;
      b.iov_len -= used;
      left -= used;
      if (b.iov_len == 0) ++first;
    }
  }
  return true;
}

bool OutputStack::create(const std::string& folder, const char* prefix, int count) {
  files_.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    const std::string path = model::layout::sliceFilePath(folder, prefix, i);
    // O_TRUNC empties any file already at that path.
    platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    files_.push_back(std::move(fd));
  }
  return true;
}

bool OutputStack::resizeAll(off_t bytes) const {
  for (const auto& fd : files_)
    if (::ftruncate(fd.get(), bytes) != 0) return false;
  return true;
}

}  // namespace import
