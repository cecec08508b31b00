// Two linked views paging together: a 512 × 512 CT of 1.25 mm slices in one
// view and an MR of the same frame of reference with 2.5 mm slices in the
// other, each 512 × 768; every change pages the first view and moves the
// second to its nearest slice (the link's mapping, file reads, uploads and
// both frames, finished with glFinish). Against one view paging alone in
// the same run, interleaved. Goal: 60 changes per second or more.
#include <GLES2/gl2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "render/EglHeadless.h"
#include "bench/render/BenchStart.h"
#include "viewer/SliceLink.h"

namespace {

using Clock = std::chrono::steady_clock;
// The width and height of every slice in both stacks.
constexpr int kSize = 512;

// Works on a copy. It returns 0 when empty, and for an even count it takes the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Builds a series in memory and writes one raw 16-bit slice file per image. Both stacks share the
// same frame of reference UID, which lets the link map between them.
std::shared_ptr<model::Series> makeStack(const std::string& uid, int slices, float spacingZ, int base) {
  auto s = model::Series::create();
  s->setSeriesInstanceUID(uid);
  s->setSeriesModality(std::string("CT"));
  s->setFrameOfReferenceUID(std::string("1.2.826.0.9.26.100"));
  s->setFirstImagePositionX(-180.0), s->setFirstImagePositionY(-180.0), s->setFirstImagePositionZ(0.0);
  s->setImageAxialSizeX(kSize), s->setImageAxialSizeY(kSize), s->setImageAxialSizeZ(slices);
  s->setImageAxialPixelSpacingX(0.7f), s->setImageAxialPixelSpacingY(0.7f), s->setImageAxialPixelSpacingZ(spacingZ);
  s->setViewerState(model::ViewerState::create(nullptr));
  const std::string folder = model::layout::seriesFolderPath(uid);
  platform::createDirectory(folder);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(kSize) * kSize);
  for (int i = 0; i < slices; ++i) {
    auto image = model::Image::create();
    image->setSlicePosition(i * static_cast<double>(spacingZ));
    // Slice positions start at 0 and grow by the spacing: the CT reaches 95 × 1.25 = 118.75 mm and
    // the MR 47 × 2.5 = 117.5 mm.
    s->addImagesObject(image);
    // base sets the value range: 100..999 for the CT and 300..1199 for the MR.
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint16_t>(base + (k * 7 + i * 13) % 900);
    platform::writeFileAtomically(model::layout::sliceFilePath(folder, "a_", i), samples.data(), samples.size() * 2);
  }
  return s;
}

}  // namespace

int main() {
  const auto gl = bench::startRenderBench("linked");
  if (!gl) return 1;
  render::HeadlessDrawable left(*gl, 512, 768), right(*gl, 512, 768);
  auto a = render::ES2Renderer::create(left);
  auto b = render::ES2Renderer::create(right);
  if (!a || !b || !a->resizeFromLayer(left) || !b->resizeFromLayer(right)) return 1;
  const auto ct = makeStack("1.2.826.0.9.26.11", 96, 1.25f, 100);
  const auto mr = makeStack("1.2.826.0.9.26.12", 48, 2.5f, 300);
  a->setShownSeries(ct), a->resetCamera();
  b->setShownSeries(mr), b->resetCamera();
  std::printf("renderer: %s, two views of 512x768: %dx%d CT of 96 slices of 1.25 mm, MR of 48 slices of 2.5 mm\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kSize, kSize);

  viewer::SliceLink link;
  // Registers both stacks with the link, each starting at slice 0.
  link.setView(0, viewer::stackPlaneOf(*ct, 0), 0);
  link.setView(1, viewer::stackPlaneOf(*mr, 0), 0);
  std::vector<double> aloneMs, linkedMs;
  int moved = 0;
  // Three rounds, each running paging alone and then linked, so both modes see the same machine
  // load.
  for (int round = 0; round < 3; ++round) {
    for (const bool linked : {false, true}) {
      a->setSlice(0), b->setSlice(0);
      // Brings the link back to slice 0 along with the views. glFinish then drains that work so it
      // is not timed.
      link.paged(0, 0);
      glFinish();
      // Each pass makes 95 changes, from slice 1 to slice 95 of the CT.
      for (int i = 1; i < 96; ++i) {
        const auto t0 = Clock::now();
        a->setSlice(i);
        if (linked) {
          for (const auto& move : link.paged(0, i)) {
            b->setSlice(move.slice);
            ++moved;
          }
        }
        // Without glFinish, the measured time would stop before the GPU had drawn the frames.
        glFinish();
        (linked ? linkedMs : aloneMs).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }
  // The rate is the inverse of the median time; for example, 12.5 ms gives 80 changes/s.
  const double aloneRate = 1000 / median(aloneMs), linkedRate = 1000 / median(linkedMs);
  std::printf("paging: one view %.2f ms median = %.0f changes/s | two linked views %.2f ms median = %.0f changes/s"
              " (the second moved on %d of %zu changes)\n",
              median(aloneMs), aloneRate, median(linkedMs), linkedRate, moved, linkedMs.size());
  // Removes the scratch documents folder created by startRenderBench.
  std::filesystem::remove_all(platform::documentsDirectory());
  // Only the linked rate decides the exit status.
  if (linkedRate < 60) {
    std::printf("BELOW GOAL: two linked views under 60 changes/s\n");
    return 1;
  }
  return 0;
}
