#pragma once
// Statistics of a region drawn on a slice, on the stored samples (never the
// windowed greys), in modality units: value = stored · slope + intercept
// (Hounsfield units for CT). Plain arithmetic: no GL, no Qt.
//
// A pixel belongs to the region when its centre does; its centre in the
// plane is ((column + ½)·spacingX, extY − (row + ½)·spacingY) millimetres,
// the renderer's world coordinates, so reformats with their own spacing and
// non-square pixels are measured as shown.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/Measurement.h"
#include "render/WindowMapping.h"

namespace model {
class Series;
}

namespace render {

// The stored slice a region is measured on.
struct SliceGrid {
  int width = 0;   // columns
  int height = 0;  // rows
  double spacingX = 1;  // mm between columns
  double spacingY = 1;  // mm between rows
};

struct RegionStatistics {
  std::size_t count = 0;   // pixels whose centre is inside
  double mean = 0;         // modality units
  double standardDeviation = 0;  // of the pixels themselves (divided by count)
  double minimum = 0;
  double maximum = 0;
  double areaMM2 = 0;      // the drawn shape's area (regionAreaMM2)
};

// None when the region holds no pixel centre or the samples don't fill the grid.
std::optional<RegionStatistics> regionStatistics(const std::vector<std::uint16_t>& samples, const SliceGrid& grid,
                                                 const PixelFormat& format, MeasurementKind kind, PlanePoint a,
                                                 PlanePoint b);

// A stored slice of a series with its grid; none when its file is missing
// or short, or the UID is not well formed.
struct StoredSlice {
  std::vector<std::uint16_t> samples;
  SliceGrid grid;
};
std::optional<StoredSlice> readStoredSlice(const model::Series& series, int direction, int slice);

// The statistics of a region measurement on its own slice; none for other
// kinds or when the slice can't be read.
std::optional<RegionStatistics> measurementStatistics(const model::Series& series, const Measurement& m);

// The anatomical plane a stack of the series shows: "axial", "sagittal",
// "coronal" (a sagittal acquisition's own images are "sagittal").
std::string directionName(const model::Series& series, int direction);
// The value of a measurement for people: "12.3 mm", "45.0°", "Cobb 12.0°",
// or for a region "mean 40.2 HU, SD 3.1, min -5, max 80, area 314.2 mm²"
// (unit as given, possibly empty).
std::string measurementValueText(const Measurement& m, const std::optional<RegionStatistics>& stats,
                                 const std::string& unit);

}  // namespace render
