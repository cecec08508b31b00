#include "import/ReformatGrid.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "import/SliceFileWrites.h"
#include "model/StorageLayout.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace import {

namespace {

using Vec = std::array<double, 3>;

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Distances between slices that differ by less than this fraction (and
// 0.01 mm) are one spacing: scanners round positions.
constexpr double kSpacingTolerance = 0.05;
// Positions that lean from the slice normal by less than this, or drift
// across the stack by less than half a pixel, are not a tilt.
constexpr double kMinTiltDegrees = 0.5;
// Rows between acquired slices at most this many grid steps apart are
// interpolated; wider gaps stay black.
constexpr double kInterpolatedGap = 2.0;
// A reformat taller than this is not drawn by every device; the step grows.
constexpr int kMaxRows = 4096;
// Grid rows computed before they are written (bounded in bytes as well).
constexpr int kRowsPerBand = 32;

constexpr double kPi = 3.14159265358979323846;

// A number of millimetres or degrees as people write it: "1", "2.5".
std::string shortNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// An acquired slice file, mapped for reading.
class MappedSlice {
 public:
  MappedSlice() = default;
  MappedSlice(const MappedSlice&) = delete;
  MappedSlice& operator=(const MappedSlice&) = delete;
  MappedSlice(MappedSlice&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  ~MappedSlice() {
    if (data_) ::munmap(data_, size_);
  }
  bool map(const std::string& path, std::size_t size) {
    platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A short file would fault on reading past its end.
    if (!fd || ::lseek(fd.get(), 0, SEEK_END) < off_t(size)) return false;
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return false;
    data_ = data;
    size_ = size;
    return true;
  }
  const std::uint16_t* samples() const { return static_cast<const std::uint16_t*>(data_); }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Which acquired slices make a grid position: i0 alone (w 0), a mix of i0
// and i1, or nothing (i0 < 0: black).
struct Blend {
  int i0 = -1, i1 = -1;
  float w = 0;
};

Blend blendAt(const std::vector<double>& p, double step, double t) {
  const int n = int(p.size());
  const double half = step / 2;
  if (n == 0) return {};
  if (t <= p.front()) return t >= p.front() - half ? Blend{0, 0, 0} : Blend{};
  if (t >= p.back()) return t <= p.back() + half ? Blend{n - 1, n - 1, 0} : Blend{};
  const int i1 = int(std::upper_bound(p.begin(), p.end(), t) - p.begin());
  const int i0 = i1 - 1;
  const double gap = p[std::size_t(i1)] - p[std::size_t(i0)];
  if (gap <= kInterpolatedGap * step * (1 + kSpacingTolerance))
    return {i0, i1, float((t - p[std::size_t(i0)]) / gap)};
  if (t - p[std::size_t(i0)] <= half) return {i0, i0, 0};
  if (p[std::size_t(i1)] - t <= half) return {i1, i1, 0};
  return {};
}

platform::Outcome diskFailure(const std::string& what) {
  return platform::Outcome::failure(platform::OutcomeKind::Disk, what + ": " + std::strerror(errno));
}

// The grid's rows, a band at a time, into the two reformats' files.
class Resampler {
 public:
  Resampler(const ReformatGrid& grid, int rows, int columns, bool signedSamples)
      : grid_(grid), x_(columns), y_(rows), signed_(signedSamples) {}

  platform::Outcome open(const std::string& folder) {
    const std::size_t sliceBytes = std::size_t(x_) * std::size_t(y_) * 2;
    slices_.resize(grid_.positions.size());
    for (std::size_t i = 0; i < slices_.size(); ++i)
      if (!slices_[i].map(model::layout::sliceFilePath(folder, "a_", int(i)), sliceBytes))
        return diskFailure("Could not read the acquired stack in " + folder);
    platform::reserveOpenFiles(x_ + y_ + 256);
    if (!coronal_.create(folder, "c_", y_)) return diskFailure("Could not create the coronal stack in " + folder);
    if (!sagittal_.create(folder, "s_", x_)) return diskFailure("Could not create the sagittal stack in " + folder);
    return platform::Outcome::success();
  }

  platform::Outcome run(const std::string& folder, std::stop_token stop) {
    const std::size_t sliceSamples = std::size_t(x_) * std::size_t(y_);
    const int band = bandSize(kRowsPerBand, sliceSamples * 2);
    std::vector<std::uint16_t> rows(sliceSamples * std::size_t(band));
    std::vector<std::uint16_t> column(std::size_t(y_) * std::size_t(band));
    for (int j0 = 0; j0 < grid_.rows; j0 += band) {
      if (stop.stop_requested()) return platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Import cancelled");
      const int count = std::min(band, grid_.rows - j0);
      // Rows inside a wide gap are all black: they are not written, and the
      // files keep holes there (a stack with gaps of 100 mm between a few
      // slices takes the disk space of its slices, not of its grid).
      std::vector<char> filled(static_cast<std::size_t>(count));
      for (int b = 0; b < count; ++b)
        filled[std::size_t(b)] = fillRow(grid_.top - double(j0 + b) * grid_.step, rows.data() + std::size_t(b) * sliceSamples);
      for (int b0 = 0; b0 < count;) {
        if (!filled[std::size_t(b0)]) {
          ++b0;
          continue;
        }
        int b1 = b0;
        while (b1 < count && filled[std::size_t(b1)]) ++b1;
        if (!writeRun(j0, b0, b1, rows.data(), column)) return diskFailure("Could not write the reformats in " + folder);
        b0 = b1;
      }
    }
    // Each file its full size, holes included.
    if (!coronal_.resizeAll(off_t(grid_.rows) * off_t(x_) * 2))
      return diskFailure("Could not write the coronal stack in " + folder);
    if (!sagittal_.resizeAll(off_t(grid_.rows) * off_t(y_) * 2))
      return diskFailure("Could not write the sagittal stack in " + folder);
    return platform::Outcome::success();
  }

 private:
  // Grid rows j0+b0 .. j0+b1-1 of the band into every file.
  bool writeRun(int j0, int b0, int b1, const std::uint16_t* rows, std::vector<std::uint16_t>& column) const {
    const std::size_t sliceSamples = std::size_t(x_) * std::size_t(y_);
    const int count = b1 - b0;
    // Coronal file v: row v of each grid row.
    std::vector<iovec> pieces(static_cast<std::size_t>(count));
    for (int v = 0; v < y_; ++v) {
      for (int b = b0; b < b1; ++b)
        pieces[std::size_t(b - b0)] = {const_cast<std::uint16_t*>(rows + std::size_t(b) * sliceSamples + std::size_t(v) * std::size_t(x_)),
                                       std::size_t(x_) * 2};
      if (!writeAllAt(coronal_.fd(v), pieces, off_t(j0 + b0) * off_t(x_) * 2)) return false;
    }
    // Sagittal file u: column u of each grid row.
    for (int u = 0; u < x_; ++u) {
      for (int b = b0; b < b1; ++b) {
        const std::uint16_t* from = rows + std::size_t(b) * sliceSamples + std::size_t(u);
        std::uint16_t* to = column.data() + std::size_t(b - b0) * std::size_t(y_);
        for (int k = 0; k < y_; ++k) to[k] = from[std::size_t(k) * std::size_t(x_)];
      }
      std::vector<iovec> run{{column.data(), std::size_t(count) * std::size_t(y_) * 2}};
      if (!writeAllAt(sagittal_.fd(u), run, off_t(j0 + b0) * off_t(y_) * 2)) return false;
    }
    return true;
  }

  std::uint16_t mix(const Blend& blend, std::size_t at) const {
    if (blend.i0 < 0) return 0;
    const std::uint16_t a = slices_[std::size_t(blend.i0)].samples()[at];
    if (blend.w == 0 || blend.i1 == blend.i0) return a;
    const std::uint16_t b = slices_[std::size_t(blend.i1)].samples()[at];
    const float w = blend.w;
    if (signed_) {
      const float v = float(std::int16_t(a)) * (1 - w) + float(std::int16_t(b)) * w;
      return std::uint16_t(std::int16_t(std::lround(v)));
    }
    return std::uint16_t(std::lround(float(a) * (1 - w) + float(b) * w));
  }

  // One grid row at position t: each acquired pixel's value where its
  // column and row meet t (the shear moves that place along the stack).
  // False when no acquired slice reaches the row (all black).
  bool fillRow(double t, std::uint16_t* out) const {
    const auto& p = grid_.positions;
    bool reached = false;
    for (int v = 0; v < y_; ++v) {
      const std::size_t rowStart = std::size_t(v) * std::size_t(x_);
      const double alongRow = t - double(v) * grid_.shearPerRow;
      if (grid_.shearPerColumn == 0) {
        const Blend blend = blendAt(p, grid_.step, alongRow);
        reached = reached || blend.i0 >= 0;
        for (int u = 0; u < x_; ++u) out[rowStart + std::size_t(u)] = mix(blend, rowStart + std::size_t(u));
        continue;
      }
      for (int u = 0; u < x_; ++u) {
        const Blend blend = blendAt(p, grid_.step, alongRow - double(u) * grid_.shearPerColumn);
        reached = reached || blend.i0 >= 0;
        out[rowStart + std::size_t(u)] = mix(blend, rowStart + std::size_t(u));
      }
    }
    return reached;
  }

  const ReformatGrid& grid_;
  const int x_, y_;
  const bool signed_;
  std::vector<MappedSlice> slices_;
  OutputStack coronal_, sagittal_;
};

}  // namespace

model::ReformatAxis ReformatGrid::axis() const {
  if (!resampled()) return model::ReformatAxis::regular(int(positions.size()));
  return model::ReformatAxis(positions, top, step, rows, shearPerColumn, shearPerRow);
}

std::string ReformatGrid::note() const {
  std::string note;
  if (irregular)
    note = "irregular spacing " + shortNumber(smallestSpacing) + "\u2013" + shortNumber(largestSpacing) +
           " mm: reformats resampled (gaps over " + shortNumber(kInterpolatedGap * step) + " mm black)";
  if (tilted) {
    const double shown = tiltDegrees >= 1 ? std::round(tiltDegrees) : tiltDegrees;
    note += (note.empty() ? "" : "; ") + std::string("gantry tilt ") + shortNumber(shown) + "\u00b0: reformats corrected";
  }
  return note;
}

ReformatGrid planReformatGrid(const StackPlan& plan, const std::vector<SliceCandidate>& candidates) {
  ReformatGrid g;
  const std::size_t n = plan.slices.size();
  if (n < 2) return g;
  const auto& o = plan.orientation;
  const Vec r{o[0], o[1], o[2]}, c{o[3], o[4], o[5]};
  const Vec normal = sliceNormal(o);

  // The line the positions run along: from the first acquired slice to the
  // last (gaps between them have no position of their own).
  std::size_t first = n, last = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!plan.slices[i].candidate) continue;
    if (first == n) first = i;
    last = i;
  }
  Vec axis = normal;
  double scale = 1;
  if (first < last) {
    const auto& a = candidates[*plan.slices[first].candidate].position;
    const auto& b = candidates[*plan.slices[last].candidate].position;
    const Vec d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double length = std::sqrt(dot(d, d));
    const double along = dot(d, normal);
    if (length > 0 && along > 0) {
      const double cosine = std::min(1.0, along / length);
      const double degrees = std::acos(cosine) * 180 / kPi;
      const double drift = std::sqrt(std::max(0.0, length * length - along * along));
      if (degrees > kMinTiltDegrees && drift > 0.5 * std::min(plan.rowSpacing, plan.columnSpacing)) {
        g.tilted = true;
        g.tiltDegrees = degrees;
        axis = {d[0] / length, d[1] / length, d[2] / length};
        scale = cosine;
      }
    }
  }
  g.axisScale = scale;
  for (const auto& slice : plan.slices) g.positions.push_back(slice.position / scale);
  g.smallestSpacing = g.positions[1] - g.positions[0];
  g.largestSpacing = g.smallestSpacing;
  for (std::size_t i = 1; i < n; ++i) {
    const double d = g.positions[i] - g.positions[i - 1];
    g.smallestSpacing = std::min(g.smallestSpacing, d);
    g.largestSpacing = std::max(g.largestSpacing, d);
  }
  g.irregular = g.smallestSpacing > 0 &&
                g.largestSpacing > g.smallestSpacing * (1 + kSpacingTolerance) + 0.01;
  if (!g.resampled() || !(g.smallestSpacing > 0)) {
    g.irregular = g.tilted = false;
    return g;
  }

  const double sx = plan.columnSpacing, sy = plan.rowSpacing;
  const double re = dot(r, axis), ce = dot(c, axis);
  g.shearPerColumn = sx * re;
  g.shearPerRow = sy * ce;
  g.columnSpacing = sx * std::sqrt(std::max(0.0, 1 - re * re));
  g.rowSpacing = sy * std::sqrt(std::max(0.0, 1 - ce * ce));
  const double acrossColumns = double(plan.columns - 1) * g.shearPerColumn;
  const double acrossRows = double(plan.rows - 1) * g.shearPerRow;
  const double low = g.positions.front() + std::min(0.0, acrossColumns) + std::min(0.0, acrossRows);
  const double high = g.positions.back() + std::max(0.0, acrossColumns) + std::max(0.0, acrossRows);
  g.step = g.irregular ? g.smallestSpacing : (g.positions.back() - g.positions.front()) / double(n - 1);
  double rows = std::round((high - low) / g.step) + 1;
  if (rows > kMaxRows) {
    rows = kMaxRows;
    g.step = (high - low) / (kMaxRows - 1);
  }
  g.rows = int(rows);
  g.top = high;
  return g;
}

platform::Outcome resampleReformats(const std::string& folder, const ReformatGrid& grid, int rows, int columns,
                                    bool signedSamples, std::stop_token stop) {
  if (!grid.resampled() || grid.rows <= 0 || rows <= 0 || columns <= 0)
    return platform::Outcome::failure(platform::OutcomeKind::BadData, "No grid to resample onto");
  Resampler resampler(grid, rows, columns, signedSamples);
  if (platform::Outcome opened = resampler.open(folder); !opened) return opened;
  return resampler.run(folder, std::move(stop));
}

}  // namespace import
