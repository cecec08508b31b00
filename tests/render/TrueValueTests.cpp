// True values on screen: every 16-bit stored sample, signed or not, gets
// the grey its window gives, on the shader path and on the CPU-windowed
// path; MONOCHROME1; the first window of a series; missing slices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/render/RenderFixture.h"

namespace rendertest {
namespace {

bool isBlack(const testsupport::Rgba& p) { return p.r < 3 && p.g < 3 && p.b < 3; }

// The grey a stored value must show: round(clamp((v - (c - w/2)) / w, 0, 1) · 255).
int expectedGrey(int v, double c, double w, bool inverted) {
  const double t = std::clamp((v - (c - w / 2)) / w, 0.0, 1.0);
  const int g = static_cast<int>(std::lround(t * 255));
  return inverted ? 255 - g : g;
}

struct Header {
  std::optional<int> pixelRepresentation = std::nullopt;
  std::optional<std::string> photometric = std::nullopt;
  std::optional<double> slope = std::nullopt;
  std::optional<double> intercept = std::nullopt;
  std::optional<std::string> modality = std::nullopt;
};

// A 64 × 64 × 3 volume of 1 mm voxels whose middle axial slice is 8 × 8
// blocks of 8 × 8 pixels, block k holding values[k % n]. In the 256 × 256
// drawable the camera reset fits the image: block k's centre is at screen
// (32·(k % 8) + 16, 32·(k / 8) + 16), clear of the crosshair.
class TrueValueTest : public RenderFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    options_.windowOnCpu = GetParam();
    RenderFixture::SetUp();
    ASSERT_EQ(renderer_->windowsOnCpu(), GetParam());
  }

  std::shared_ptr<model::Series> show(const std::string& uid, const std::vector<int>& values, const Header& h) {
    auto s = makeVolume(uid, 64, 64, 3, 1, 1, 1);
    if (h.pixelRepresentation) s->setPixelRepresentation(*h.pixelRepresentation);
    if (h.photometric) s->setPhotometricInterpretation(*h.photometric);
    if (h.slope) s->setRescaleSlope(*h.slope);
    if (h.intercept) s->setRescaleIntercept(*h.intercept);
    if (h.modality) s->setSeriesModality(*h.modality);
    const int n = static_cast<int>(values.size());
    EXPECT_TRUE(writeSlice(uid, "a_", 1, 64, 64, [&](int r, int c) {
      return static_cast<std::uint16_t>(values[((r / 8) * 8 + c / 8) % n]);
    }));
    renderer_->setShownSeries(s);
    renderer_->resetCamera();
    return s;
  }

  // Checks each value's grey under each window (stored units).
  void expectGreys(const std::vector<int>& values, const std::vector<render::Window>& windows, bool inverted) {
    for (const auto& w : windows) {
      renderer_->setWindowCenter(static_cast<float>(w.center));
      renderer_->setWindowWidth(static_cast<float>(w.width));
      renderer_->render();
      const auto px = frame();
      for (std::size_t k = 0; k < values.size(); ++k) {
        const auto p = at(px, 32 * static_cast<int>(k % 8) + 16, 32 * static_cast<int>(k / 8) + 16);
        const int want = expectedGrey(values[k], w.center, w.width, inverted);
        EXPECT_TRUE(testsupport::near(p.r, want, 1) && p.g == p.r && p.b == p.r)
            << "value " << values[k] << " window " << w.center << "/" << w.width << ": grey " << p.r << ", want "
            << want << (GetParam() ? " (CPU windowing)" : " (shader)");
      }
    }
  }
};

TEST_P(TrueValueTest, SignedSamplesOverTheFullRange) {
  const std::vector<int> values = {-32768, -1024, -1, 0, 40, 3071, 32767};
  show("1.2.826.0.5.1", values, {.pixelRepresentation = 1, .slope = 1.0, .intercept = 0.0});
  expectGreys(values,
              {{40, 400}, {-600, 1500}, {400, 1800}, {0, 65536}, {-1024, 1}, {-1, 1}, {0, 1}, {3071, 2},
               {-32768, 1}, {32767, 1}, {-20000, 30000}},
              false);
}

TEST_P(TrueValueTest, UnsignedSamplesOverTheFullRange) {
  const std::vector<int> values = {0, 4095, 4096, 40000, 65535};
  show("1.2.826.0.5.2", values, {.pixelRepresentation = 0, .modality = "MR"});
  expectGreys(values,
              {{2048, 4096}, {4096, 1}, {4095, 1}, {40000, 2000}, {32768, 65536}, {65535, 1}, {0, 1}, {10000, 2000},
               {60000, 20000}},
              false);
}

TEST_P(TrueValueTest, TwelveBitSlicesKeepHardwareFilteringAndTheSameGreys) {
  // Every sample below 4096: the 12-bit packing, filtered by the hardware.
  const std::vector<int> values = {0, 1, 40, 1024, 2048, 3071, 4094, 4095};
  show("1.2.826.0.5.11", values, {.pixelRepresentation = 0, .slope = 1.0, .intercept = -1024.0});
  expectGreys(values, {{1064, 400}, {2048, 4096}, {1024, 1}, {4095, 1}, {0, 1}, {424, 1500}}, false);
  show("1.2.826.0.5.12", values, {.pixelRepresentation = 0, .photometric = "MONOCHROME1", .modality = "DX"});
  expectGreys(values, {{2048, 4096}, {40, 1}}, true);
}

TEST_P(TrueValueTest, AirUnderASoftTissueWindowIsBlackAndUniformMRIsMidGrey) {
  // The two pictures that were wrong: signed CT air (-1000) under 40/400,
  // a 16-bit MR sample of 10000 under 10000/2000.
  show("1.2.826.0.5.3", {-1000}, {.pixelRepresentation = 1, .slope = 1.0, .intercept = 0.0});
  renderer_->setWindowInModalityUnits({40, 400});
  renderer_->render();
  EXPECT_TRUE(isBlack(at(frame(), 48, 48)));
  show("1.2.826.0.5.4", {10000}, {.pixelRepresentation = 0, .modality = "MR"});
  renderer_->setWindowCenter(10000);
  renderer_->setWindowWidth(2000);
  renderer_->render();
  EXPECT_TRUE(testsupport::near(at(frame(), 48, 48).r, 128, 1));
}

TEST_P(TrueValueTest, Monochrome1ShowsInverted) {
  const std::vector<int> values = {0, 1000, 2000, 4095, 65535};
  show("1.2.826.0.5.5", values, {.pixelRepresentation = 0, .photometric = "MONOCHROME1", .modality = "CR"});
  expectGreys(values, {{2048, 4096}, {1000, 1}, {30000, 60000}}, true);
}

TEST_P(TrueValueTest, WindowInModalityUnitsAndPresets) {
  // Unsigned CT with intercept -1024: the lung preset is -600/1500 HU, i.e.
  // 424/1500 stored.
  const auto s = show("1.2.826.0.5.6", {0, 424, 1024, 2000}, {.pixelRepresentation = 0, .slope = 1.0, .intercept = -1024.0});
  renderer_->applyWindowPreset(render::WindowPreset::Lung);
  EXPECT_EQ(renderer_->windowCenter(), 424);
  EXPECT_EQ(renderer_->windowWidth(), 1500);
  EXPECT_EQ(*s->viewerState()->windowCenter(), 424);
  EXPECT_EQ(renderer_->windowInModalityUnits(), (render::Window{-600, 1500}));
  renderer_->render();
  EXPECT_TRUE(testsupport::near(at(frame(), 48, 16).r, 128, 1));  // 424 stored = -600 HU: the centre
  // A negative width never reaches the store.
  renderer_->setWindowWidth(-200);
  EXPECT_EQ(renderer_->windowWidth(), 1);
  EXPECT_EQ(*s->viewerState()->windowWidth(), 1);
  renderer_->setWindowInModalityUnits({0, -5});
  EXPECT_EQ(*s->viewerState()->windowWidth(), 1);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TrueValueTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CpuWindowing" : "Shader"; });

TEST_F(RenderFixture, ForcedCpuWindowingGivesTheShadersGreysOnARealisticSlice) {
  // A signed CT-like slice with smooth gradients and sharp edges, compared
  // at the image pixels' centres: 3 screen pixels each, so the middle one's
  // centre is the sample's own (between samples the shader blends values,
  // the CPU path greys).
  const auto sample = [](int r, int c) {
    const int v = ((r - 32) * (r - 32) + (c - 32) * (c - 32)) * 3 - 1200 + ((r / 8 + c / 8) % 2) * 700;
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
  };
  std::vector<std::vector<std::uint8_t>> frames;
  for (const bool cpu : {false, true}) {
    options_.windowOnCpu = cpu;
    makeRenderer(192, 192);
    auto s = makeVolume("1.2.826.0.5.7", 64, 64, 3, 1, 1, 1);
    s->setPixelRepresentation(1);
    ASSERT_TRUE(writeSlice("1.2.826.0.5.7", "a_", 1, 64, 64, sample));
    renderer_->setShownSeries(s);
    renderer_->resetCamera();
    renderer_->setWindowCenter(-300);
    renderer_->setWindowWidth(1700);
    renderer_->render();
    frames.push_back(frame());
  }
  int checked = 0;
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      const int x = 3 * c + 1, y = 3 * r + 1;
      if (std::abs(x - 96) < 16 || std::abs(y - 96) < 16) continue;  // the crosshair
      const auto a = at(frames[0], x, y), b = at(frames[1], x, y);
      ASSERT_TRUE(testsupport::near(a.r, b.r, 1)) << "pixel " << c << "," << r << ": " << a.r << " vs " << b.r;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1500);
}

TEST_F(RenderFixture, WholeSamplesReachADrawableWithItsOwnFramebuffer) {
  // The windowing pass draws off-screen first; the picture still lands in
  // the drawable's own framebuffer (the app's widget).
  makeRenderer(256, 256, /*ownFramebuffer=*/true);
  auto s = makeVolume("1.2.826.0.5.13", 64, 64, 3, 1, 1, 1);
  s->setPixelRepresentation(1);
  ASSERT_TRUE(writeSlice("1.2.826.0.5.13", "a_", 1, 64, 64,
                         [](int, int c) { return static_cast<std::uint16_t>(c < 32 ? -1000 : 20000); }));
  renderer_->setShownSeries(s);
  renderer_->resetCamera();
  renderer_->setWindowCenter(-1000);
  renderer_->setWindowWidth(1);
  renderer_->render();
  auto px = frame();
  EXPECT_TRUE(testsupport::near(at(px, 40, 40).r, 128, 1));
  EXPECT_EQ(at(px, 200, 40).r, 255);
  renderer_->setWindowCenter(20000);  // a window change redoes the pass
  renderer_->render();
  px = frame();
  EXPECT_TRUE(isBlack(at(px, 40, 40)));
  EXPECT_TRUE(testsupport::near(at(px, 200, 40).r, 128, 1));
}

TEST_F(RenderFixture, TheEnvironmentCanForceCpuWindowing) {
  // llvmpipe has highp: the shader path unless asked otherwise.
  EXPECT_FALSE(renderer_->windowsOnCpu());
  ::setenv("TAVRIN_CPU_WINDOW", "1", 1);
  makeRenderer(64, 64);
  ::unsetenv("TAVRIN_CPU_WINDOW");
  EXPECT_TRUE(renderer_->windowsOnCpu());
}

// The first window of a series bound without a stored view.
TEST_F(RenderFixture, FirstWindowFromTheHeaderThenEachFallbackIsStored) {
  struct Case {
    const char* what;
    Header header;
    std::optional<render::Window> imageWindow;  // modality units
    float center, width;                        // stored, expected
  };
  const Case cases[] = {
      {"image's own window", {.pixelRepresentation = 0, .slope = 1.0, .intercept = -1024.0}, render::Window{300, 1500},
       1324, 1500},
      {"signed CT without one: 40/400 HU", {.pixelRepresentation = 1, .slope = 1.0, .intercept = 0.0}, std::nullopt,
       40, 400},
      {"CT with slope 2", {.pixelRepresentation = 1, .slope = 2.0, .intercept = -1000.0}, std::nullopt, 520, 200},
      // Middle axial slice: samples 1000..1999 spread evenly.
      {"MR from the data", {.pixelRepresentation = 0, .modality = "MR"}, std::nullopt, 1499, 980},
      {"no header values: the view state's window", {}, std::nullopt, 1064, 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "1.2.826.0.5.8." + std::to_string(++n);
    auto s = makeVolume(uid, 40, 25, 5, 1, 1, 1);
    if (c.header.pixelRepresentation) s->setPixelRepresentation(*c.header.pixelRepresentation);
    if (c.header.slope) s->setRescaleSlope(*c.header.slope);
    if (c.header.intercept) s->setRescaleIntercept(*c.header.intercept);
    if (c.header.modality) s->setSeriesModality(*c.header.modality);
    if (c.imageWindow) s->setImageWindowCenter(c.imageWindow->center), s->setImageWindowWidth(c.imageWindow->width);
    ASSERT_TRUE(writeSlice(uid, "a_", 2, 40, 25, [](int r, int col) {
      return static_cast<std::uint16_t>(1000 + r * 40 + col);
    }));
    renderer_->setShownSeries(s);
    EXPECT_FLOAT_EQ(renderer_->windowCenter(), c.center) << c.what;
    EXPECT_FLOAT_EQ(renderer_->windowWidth(), c.width) << c.what;
    EXPECT_FLOAT_EQ(*s->viewerState()->windowCenter(), c.center) << c.what;
    EXPECT_FLOAT_EQ(*s->viewerState()->windowWidth(), c.width) << c.what;
    // The user's window survives the next binding.
    renderer_->setWindowCenter(77);
    renderer_->setWindowWidth(33);
    renderer_->setShownSeries(nullptr);
    renderer_->setShownSeries(s);
    EXPECT_EQ(renderer_->windowCenter(), 77) << c.what;
    EXPECT_EQ(renderer_->windowWidth(), 33) << c.what;
    renderer_->resetWindowToInitial();
    EXPECT_FLOAT_EQ(renderer_->windowCenter(), c.center) << c.what;
  }
}

// Another series' pixels never show: binding B, whose slice files are
// missing or short, after A gives black.
TEST_F(RenderFixture, MissingOrShortFilesOfTheNextSeriesShowBlackNotThePreviousSeries) {
  struct Case {
    const char* what;
    int rows;  // rows written for B's slices; -1: no files
  };
  const Case cases[] = {{"missing", -1}, {"short", 10}, {"empty", 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string a = "1.2.826.0.5.9." + std::to_string(++n), b = a + ".2";
    auto seriesA = makeVolume(a, 32, 32, 4, 1, 1, 1);
    seriesA->viewerState()->setWindowCenter(2000), seriesA->viewerState()->setWindowWidth(4000);
    for (int d = 0; d < 3; ++d) {
      for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(writeSlice(a, d == 0 ? "a_" : d == 1 ? "s_" : "c_", i, 32, d == 0 ? 32 : 4,
                               [](int, int) -> std::uint16_t { return 4000; }));
      }
    }
    auto seriesB = makeVolume(b, 32, 32, 4, 1, 1, 1);
    if (c.rows >= 0) {
      ASSERT_TRUE(writeSlice(b, "a_", 2, 32, 32, [](int, int) -> std::uint16_t { return 4000; }, c.rows));
    }
    renderer_->setShownSeries(seriesA);
    renderer_->resetCamera();
    ASSERT_EQ(at(frame(), 40, 40).r, 255) << c.what;
    renderer_->setShownSeries(seriesB);
    renderer_->resetCamera();
    EXPECT_TRUE(renderer_->sliceMissing()) << c.what;
    auto px = frame();
    for (int y = 8; y < 256; y += 24) {
      for (int x = 8; x < 256; x += 24) {
        if (std::abs(x - 128) < 20 || std::abs(y - 128) < 20) continue;  // the crosshair
        ASSERT_TRUE(isBlack(at(px, x, y))) << c.what << " at " << x << "," << y;
      }
    }
    // Nor in another direction.
    renderer_->setViewDirection(1);
    renderer_->setSlice(renderer_->sliceIdx());
    renderer_->resetCamera();
    px = frame();
    EXPECT_TRUE(isBlack(at(px, 40, 40))) << c.what;
  }
}

// Long press on a structure in sagittal, then axial: the axial slice shown
// holds what was under the finger. Axial slice k holds 100·k everywhere;
// the sagittal image's row j, as the import writes it, holds axial image
// N-1-j.
TEST_F(RenderFixture, CrosshairFromSagittalRowShowsThatRowsAxialSlice) {
  const int N = 20;
  const std::string uid = "1.2.826.0.5.10";
  auto s = makeVolume(uid, 32, 32, N, 1, 1, 1);
  s->viewerState()->setWindowCenter(1000), s->viewerState()->setWindowWidth(2000);
  for (int k = 0; k < N; ++k) {
    ASSERT_TRUE(writeSlice(uid, "a_", k, 32, 32, [k](int, int) { return static_cast<std::uint16_t>(100 * k); }));
  }
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(writeSlice(uid, "s_", i, 32, N, [N](int j, int) { return static_cast<std::uint16_t>(100 * (N - 1 - j)); }));
  }
  renderer_->setShownSeries(s);
  for (const int j : {0, 3, 10, N - 1}) {
    renderer_->setViewDirection(1);
    renderer_->setSlice(renderer_->sliceIdx());
    renderer_->resetCamera();
    const float y = static_cast<float>(N) - (static_cast<float>(j) + 0.5f);  // world y of row j's middle
    const render::Point p = renderer_->transformWorldToView({7.5f, y, 0});
    const int greyUnderFinger = at(frame(), static_cast<int>(p.x), static_cast<int>(p.y)).r;
    renderer_->setCrossPosition(p);
    EXPECT_EQ(renderer_->crossInWorld().y, static_cast<float>(N - j)) << j;  // drawn at that row
    renderer_->setViewDirection(0);
    renderer_->setSlice(renderer_->sliceIdx());
    EXPECT_EQ(renderer_->sliceIdx(), N - 1 - j);
    EXPECT_TRUE(testsupport::near(at(frame(), 40, 40).r, greyUnderFinger, 1)) << "row " << j;
  }
}

}  // namespace
}  // namespace rendertest
