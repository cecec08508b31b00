// Reading tools: paging a 20 mm MIP slab through a 512 × 512 CT of 0.625 mm
// slices (32 slices a slab), against plain paging of the same stack in the
// same run, interleaved so both see the same machine load (updates per
// second: slice change with file reads, slab, upload and a 1024 × 768 frame,
// finished with glFinish); and the statistics of a 200 mm ellipse on a
// 512 × 512 slice, on samples in memory and with the slice file read.
// Goals: a slab pages at 30 updates/s or more; statistics in 5 ms or less.
#include <GLES2/gl2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "render/EglHeadless.h"
#include "bench/render/BenchStart.h"
#include "render/RegionStatistics.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSize = 512;
constexpr int kSlices = 96;
constexpr float kSpacingZ = 0.625f;
constexpr float kPixel = 0.7f;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double msOf(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A signed CT stack (HU = stored, air -1000, a body of soft tissue and bone).
std::shared_ptr<model::Series> makeCT(const std::string& uid) {
  auto s = model::Series::create();
  s->setSeriesInstanceUID(uid);
  s->setSeriesModality(std::string("CT"));
  s->setPixelRepresentation(1);
  s->setRescaleSlope(1.0);
  s->setRescaleIntercept(0.0);
  s->setImageAxialSizeX(kSize), s->setImageAxialSizeY(kSize), s->setImageAxialSizeZ(kSlices);
  s->setImageAxialPixelSpacingX(kPixel), s->setImageAxialPixelSpacingY(kPixel), s->setImageAxialPixelSpacingZ(kSpacingZ);
  s->setViewerState(model::ViewerState::create(nullptr));
  const std::string folder = model::layout::seriesFolderPath(uid);
  platform::createDirectory(folder);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(kSize) * kSize);
  for (int i = 0; i < kSlices; ++i) {
    for (int r = 0; r < kSize; ++r)
      for (int c = 0; c < kSize; ++c) {
        const int dx = c - 256, dy = r - 256;
        const int inside = dx * dx + dy * dy < 200 * 200;
        const int v = inside ? 40 + (r * 7 + c * 3 + i * 11) % 60 + ((c + i) % 97 == 0 ? 900 : 0) : -1000;
        samples[static_cast<std::size_t>(r * kSize + c)] = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      }
    platform::writeFileAtomically(model::layout::sliceFilePath(folder, "a_", i), samples.data(), samples.size() * 2);
  }
  return s;
}

}  // namespace

int main() {
  const auto gl = bench::startRenderBench("reading");
  if (!gl) return 1;
  render::HeadlessDrawable drawable(*gl, 1024, 768);
  auto renderer = render::ES2Renderer::create(drawable);
  if (!renderer || !renderer->resizeFromLayer(drawable)) return 1;
  std::printf("renderer: %s, drawable 1024x768, %dx%d CT, %d slices of %.3f mm\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kSize, kSize, kSlices, kSpacingZ);
  const auto series = makeCT("1.2.826.0.9.26.1");
  renderer->setShownSeries(series);
  renderer->resetCamera();

  // Interleaved: a pass of plain paging, then the same pass with the slab.
  const render::SlabSettings plain{render::SlabMode::Off, 20};
  const render::SlabSettings mip{render::SlabMode::Maximum, 20};
  std::vector<double> plainMs, slabMs;
  for (int round = 0; round < 3; ++round) {
    for (const auto* settings : {&plain, &mip}) {
      renderer->setSlab(*settings);
      renderer->setSlice(16);
      glFinish();
      auto& out = settings == &plain ? plainMs : slabMs;
      for (int i = 17; i < kSlices - 16; ++i) {
        out.push_back(msOf([&] {
          renderer->setSlice(i);
          glFinish();
        }));
      }
    }
  }
  renderer->setSlab(mip);
  const int covered = renderer->shownSlabRange().count();
  const double plainRate = 1000 / median(plainMs), slabRate = 1000 / median(slabMs);
  std::printf("paging: plain %.2f ms median = %.0f updates/s | MIP 20 mm (%d slices) %.2f ms median = %.0f updates/s"
              " | slab/plain time %.2f\n",
              median(plainMs), plainRate, covered, median(slabMs), slabRate, median(slabMs) / median(plainMs));

  // Statistics of a 200 mm ellipse in the middle of the slice.
  const auto slice = render::readStoredSlice(*series, 0, kSlices / 2);
  if (!slice) return 1;
  const double mid = kSize * kPixel / 2;
  const render::Measurement ellipse{render::MeasurementKind::Ellipse, 0, kSlices / 2, {{mid - 100, mid - 100}, {mid + 100, mid + 100}}};
  const render::PixelFormat format = render::pixelFormatOf(*series);
  std::vector<double> inMemory, withRead;
  std::size_t pixels = 0;
  for (int k = 0; k < 50; ++k) {
    inMemory.push_back(msOf([&] {
      const auto stats = render::regionStatistics(slice->samples, slice->grid, format, ellipse.kind, ellipse.points[0],
                                                  ellipse.points[1]);
      pixels = stats ? stats->count : 0;
    }));
    withRead.push_back(msOf([&] { (void)render::measurementStatistics(*series, ellipse); }));
  }
  std::printf("ellipse statistics, 200 mm on %dx%d (%zu pixels): %.3f ms median on samples in memory, %.3f ms with "
              "the slice file read\n",
              kSize, kSize, pixels, median(inMemory), median(withRead));
  int status = 0;
  if (slabRate < 30) {
    std::printf("BELOW GOAL: slab paging under 30 updates/s\n");
    status = 1;
  }
  if (median(withRead) > 5) {
    std::printf("BELOW GOAL: ellipse statistics over 5 ms\n");
    status = 1;
  }
  std::filesystem::remove_all(platform::documentsDirectory());
  return status;
}
