#pragma once
// What the two writers of reformatted stacks (the one pass over the
// acquired slices, and the resampled grid of a tilted or uneven series)
// share: how much is kept in memory at a time, the files of one reformat,
// and writes of many pieces at one offset.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace import {

// A band (slices or grid rows held in memory before they are written) stays
// within this many bytes: large images get fewer a band.
constexpr std::size_t kMaxBandBytes = std::size_t(12) << 20;
// At most `most` items of bytesEach bytes each that fit kMaxBandBytes,
// never fewer than one.
int bandSize(int most, std::size_t bytesEach);

// The buffers one after another from offset on; the vector is used up.
bool writeAllAt(int fd, std::vector<iovec>& buffers, off_t offset);

// Output files of one reformat ("<prefix><i>" in the folder), created empty
// and kept open for writing at offsets. A failed import removes them all.
class OutputStack {
 public:
  bool create(const std::string& folder, const char* prefix, int count);
  int fd(int i) const { return files_[std::size_t(i)].get(); }
  int count() const { return int(files_.size()); }
  // Every file this many bytes long (holes where nothing was written).
  bool resizeAll(off_t bytes) const;

 private:
  std::vector<platform::FileDescriptor> files_;
};

}  // namespace import
