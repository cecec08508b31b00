// Drawing: window/level grey levels, orientation, crosshair, measuring line
// and sprites, black frames, failures of the resources.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <filesystem>
#include <fstream>

#include "platform/Resources.h"
#include "tests/render/RenderFixture.h"

using render::Point;

namespace rendertest {
namespace {

// Bright red and green with little blue; the crosshair's colour.
bool isYellow(const testsupport::Rgba& p) { return p.r > 200 && p.g > 200 && p.b < 60; }
// Allows a grey level of up to 2 on each channel.
bool isBlack(const testsupport::Rgba& p) { return p.r < 3 && p.g < 3 && p.b < 3; }

// 64 × 64 × 64 volume of 1 mm voxels; axial slice 32 holds eight vertical
// bands of 8 columns with the values below. In a 256 × 256 drawable the
// camera reset fits the image exactly (4 screen pixels per image pixel).
class WindowTest : public RenderFixture {
 protected:
  // Band values by column: column c holds kBands[c / 8].
  static constexpr std::uint16_t kBands[8] = {0, 500, 1000, 1500, 2000, 2500, 3000, 4000};
  // Slice 32 is the axial middle slice of 64, so it is the one the binding loads.
  void SetUp() override {
    RenderFixture::SetUp();
    series_ = makeVolume("1.2.826.0.2.1", 64, 64, 64, 1, 1, 1);
    ASSERT_TRUE(writeSlice("1.2.826.0.2.1", "a_", 32, 64, 64, [](int, int c) { return kBands[c / 8]; }));
    renderer_->setShownSeries(series_);
    renderer_->resetCamera();
  }
  // Screen column of the middle of band b; rows away from the crosshair.
  static int bandX(int b) { return 32 * b + 16; }
  // Bound to the renderer in SetUp; tests change its view through the renderer.
  std::shared_ptr<model::Series> series_;
};

// A sample v maps to (v − (center − width / 2)) / width · 255, clamped to 0..255. For 1000 / 1000
// the range is 500..1500: 1000 gives 127.5 ≈ 128, and 500 and below give 0.
TEST_F(WindowTest, GreyLevelsFollowTheWindow) {
  struct Case {
    float center, width;
    int expected[8];
  };
  const Case cases[] = {
      // Creation's window: samples 0..4000.
      {2000, 4000, {0, 32, 64, 96, 128, 159, 191, 255}},
      {1000, 1000, {0, 0, 128, 255, 255, 255, 255, 255}},
      // Width 0 (and anything below 1) acts as 1: a step at the centre.
      {1000, 0, {0, 0, 128, 255, 255, 255, 255, 255}},
      {1000, 0.25f, {0, 0, 128, 255, 255, 255, 255, 255}},
      {1000, -50, {0, 0, 128, 255, 255, 255, 255, 255}},
      {3000, 2000, {0, 0, 0, 0, 0, 64, 128, 255}},
      {5000, 100, {0, 0, 0, 0, 0, 0, 0, 0}},
      {-100, 10, {255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    renderer_->setWindowCenter(c.center);
    renderer_->setWindowWidth(c.width);
    renderer_->render();
    const auto px = frame();
    for (int b = 0; b < 8; ++b) {
      // Rows 20 and 230 lie away from the crosshair, which crosses the 256-pixel frame at its
      // centre.
      for (int y : {20, 230}) {
        const auto p = at(px, bandX(b), y);
        // A grey needs equal channels and an opaque alpha; the level itself may be off by up to 2.
        EXPECT_TRUE(testsupport::near(p.r, c.expected[b], 2) && p.g == p.r && p.b == p.r && p.a == 255)
            << "window " << c.center << "/" << c.width << " band " << b << " got " << p.r << "," << p.g << ","
            << p.b;
      }
    }
  }
}

TEST_F(WindowTest, PackedSamplesReadBackExactlyInTheShader) {
  // A window one sample wide around each value shows mid grey only when
  // the shader rebuilds exactly that sample, all 16 bits of it.
  struct Case {
    std::uint16_t stored;
    float seenAs;
  };
  // The values touch low, middle and high bytes, the top bit and the largest even sample, so a
  // lost bit shows as a wrong grey.
  const Case cases[] = {{0x0ABC, 0x0ABC}, {0x1234, 0x1234}, {0x0FFF, 0x0FFF}, {0x0101, 0x0101},
                        {0x1000, 0x1000}, {0x8000, 0x8000}, {0xFFFE, 0xFFFE}};
  for (const auto& c : cases) {
    // Slice 33 is rewritten for each case, and setSlice below reloads it.
    ASSERT_TRUE(writeSlice("1.2.826.0.2.1", "a_", 33, 64, 64, [&](int, int) { return c.stored; }));
    renderer_->setWindowCenter(c.seenAs);
    // Width 0 acts as 1, so only a sample equal to the centre maps to half grey.
    renderer_->setWindowWidth(0);
    renderer_->setSlice(33);
    EXPECT_TRUE(testsupport::near(at(frame(), 40, 40).r, 128, 2)) << std::hex << c.stored;
    // A centre one above the sample puts the sample below the window, giving black.
    renderer_->setWindowCenter(c.seenAs + 1);
    renderer_->render();
    EXPECT_TRUE(isBlack(at(frame(), 40, 40))) << std::hex << c.stored;
    // A centre one below the sample puts the sample above the window, giving white.
    renderer_->setWindowCenter(c.seenAs - 1);
    renderer_->render();
    EXPECT_EQ(at(frame(), 40, 40).r, 255) << std::hex << c.stored;
  }
}

TEST_F(WindowTest, FirstRowOfTheFileIsAtTheTop) {
  // Only image rows 0 to 15 are bright. At 4 screen pixels per image pixel, screen row 10 falls in
  // them and row 200 does not.
  ASSERT_TRUE(writeSlice("1.2.826.0.2.1", "a_", 34, 64, 64, [](int r, int) -> std::uint16_t { return r < 16 ? 4000 : 0; }));
  renderer_->setSlice(34);
  const auto px = frame();
  EXPECT_EQ(at(px, 20, 10).r, 255);
  EXPECT_TRUE(isBlack(at(px, 20, 200)));
}

TEST_F(WindowTest, ShortFileShowsBlackNotAGuess) {
  // The trailing argument cuts the file short, so the renderer must treat the slice as missing.
  ASSERT_TRUE(writeSlice("1.2.826.0.2.1", "a_", 35, 64, 64, [](int, int) -> std::uint16_t { return 4000; }, 32));
  renderer_->setSlice(35);
  EXPECT_TRUE(renderer_->sliceMissing());
  const auto px = frame();
  // No part of the slice is drawn, not even its bright bands.
  for (int y : {20, 40, 220}) EXPECT_TRUE(isBlack(at(px, 20, y))) << y;
  for (int b = 0; b < 8; ++b) EXPECT_TRUE(isBlack(at(px, bandX(b), 20))) << b;
}

// Out-of-range requests clamp to 0..63: 64 and 1000 go to 63, and −1 and −1000 go to 0. Slice 41
// is in range but has no file.
TEST_F(WindowTest, MissingSliceIsBlackAndIndicesStayInTheStack) {
  struct Case {
    int requested, shown;
  };
  // 64 slices; only slice 32 has a file.
  const Case cases[] = {{64, 63}, {1000, 63}, {-1, 0}, {-1000, 0}, {41, 41}};
  for (const auto& c : cases) {
    // Slice 32 is shown first so that a stale image would leave band 7 white.
    renderer_->setSlice(32);
    ASSERT_EQ(at(frame(), bandX(7), 20).r, 255);
    const int presents = egl_->headlessDrawable().presentCount();
    renderer_->setSlice(c.requested);
    // A missing slice still gives exactly one present.
    EXPECT_EQ(egl_->headlessDrawable().presentCount(), presents + 1) << c.requested;  // drawn at once
    EXPECT_EQ(renderer_->sliceIdx(), c.shown) << c.requested;
    // The clamped index, not the request, is stored in the view state.
    EXPECT_EQ(*series_->viewerState()->sliceIndexAxial(), c.shown) << c.requested;
    EXPECT_TRUE(renderer_->sliceMissing());
    const auto px = frame();
    for (int b = 0; b < 8; ++b) EXPECT_TRUE(isBlack(at(px, bandX(b), 20))) << c.requested << " band " << b;
  }
  // Loading a slice that has a file clears the missing flag.
  renderer_->setSlice(32);
  EXPECT_FALSE(renderer_->sliceMissing());
}

// Setting the same index again is not skipped: each call loads and presents.
TEST_F(WindowTest, SameSliceTwiceLoadsAndDrawsTwice) {
  const int presents = egl_->headlessDrawable().presentCount();
  renderer_->setSlice(32);
  renderer_->setSlice(32);
  EXPECT_EQ(egl_->headlessDrawable().presentCount(), presents + 2);
}

TEST_F(WindowTest, UnbindingGivesABlackFrame) {
  renderer_->setShownSeries(nullptr);
  const auto px = frame();
  // Frames are RGBA bytes, so each step of 4 is one pixel; each must be opaque black.
  for (std::size_t i = 0; i < px.size(); i += 4) {
    ASSERT_TRUE(px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 0 && px[i + 3] == 255) << "pixel " << i / 4;
  }
}

// Runs on the bare fixture, with a renderer but no series bound.
TEST_F(RenderFixture, WithoutSeriesTheFrameIsBlack) {
  renderer_->render();
  const auto px = frame();
  ASSERT_EQ(px.size(), 256u * 256 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    ASSERT_TRUE(px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 0 && px[i + 3] == 255) << "pixel " << i / 4;
  }
}

// A 64³ volume in a 1024 × 768 drawable: the crosshair sits at the centre.
class OverlayTest : public RenderFixture {
 protected:
  void SetUp() override {
    // The 1024 × 768 renderer is made before the series is bound.
    makeRenderer(1024, 768);
    series_ = makeVolume("1.2.826.0.2.2", 64, 64, 64, 1, 1, 1);
    // An all-zero slice draws black, so the yellow and blue overlays stand out against it.
    ASSERT_TRUE(writeSlice("1.2.826.0.2.2", "a_", 32, 64, 64, [](int, int) -> std::uint16_t { return 0; }));
    renderer_->setShownSeries(series_);
    renderer_->resetCamera();
    const Point c = renderer_->crossPosition();
    ASSERT_NEAR(c.x, 512, 1e-3);
    ASSERT_NEAR(c.y, 384, 1e-3);
  }
  std::shared_ptr<model::Series> series_;
};

// Gap 10.24 and arm end 61.44 are 1% and 6% of the 1024-pixel width. Distance 9 lies in the gap,
// 12 and 59 lie on the arm, and 64 lies beyond it.
TEST_F(OverlayTest, CrosshairArmsAndGapAtTheirPixelDistances) {
  renderer_->render();
  const auto px = frame();
  // Lines 2 pixels wide on the pixel boundary at the centre: columns 511/512, rows 383/384.
  const auto yellowV = [&](int y) { return isYellow(at(px, 511, y)) || isYellow(at(px, 512, y)); };
  const auto yellowH = [&](int x) { return isYellow(at(px, x, 383)) || isYellow(at(px, x, 384)); };
  // Gap to 10.24 pixels, arms to 61.44 pixels, in both axes.
  struct Case {
    int distance;
    bool yellow;
  };
  const Case cases[] = {{0, false}, {5, false}, {9, false}, {12, true}, {30, true},
                        {59, true}, {64, false}, {90, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(yellowV(384 - c.distance), c.yellow) << "up " << c.distance;
    EXPECT_EQ(yellowV(384 + c.distance), c.yellow) << "down " << c.distance;
    EXPECT_EQ(yellowH(512 - c.distance), c.yellow) << "left " << c.distance;
    EXPECT_EQ(yellowH(512 + c.distance), c.yellow) << "right " << c.distance;
  }
}

TEST_F(OverlayTest, MeasuringLineIsDrawnUnderTheSprites) {
  auto& r = *renderer_;
  // Marker positions are given in screen pixels.
  r.setScreenPmarker1({200, 600});
  r.setScreenPmarker2({800, 600});
  // With one marker set, only its sprite is drawn.
  r.setMarker1Set(true);
  r.render();
  auto px = frame();
  EXPECT_TRUE(isBlack(at(px, 500, 600)));  // one marker: no line
  EXPECT_GT(at(px, 200, 600).r, 200);       // its sprite
  EXPECT_TRUE(isBlack(at(px, 800, 600)));  // no second sprite

  // The second marker adds its sprite and the line between the two.
  r.setMarker2Set(true);
  r.render();
  px = frame();
  // A light blue line.
  const auto mid = at(px, 500, 600).b > 200 ? at(px, 500, 600) : at(px, 500, 599);
  EXPECT_GT(mid.b, 200);
  EXPECT_LT(mid.r, 120);
  // Sprites are drawn after the line, so their red covers its blue at the marker centres.
  for (int x : {200, 800}) {
    const auto p = at(px, x, 600);  // sprite centre covers the line
    EXPECT_GT(p.r, 200) << x;
    EXPECT_LT(p.b, 80) << x;
  }
  // Just outside the sprite (0.04·W = 41 pixels square) the line shows again.
  EXPECT_GT(std::max(at(px, 200 + 40, 600).b, at(px, 200 + 40, 599).b), 200);
}

// At each pixels-per-point ratio, lines are two points wide with a one-point dark edge on each
// side.
TEST_F(OverlayTest, CrosshairAndMeasuringLineAreTwoPointsWideWithADarkEdgeOverBrightTissue) {
  auto& r = *renderer_;
  // Width 1 around −10 turns every zero sample white.
  r.setWindowCenter(-10);  // the slice is white
  r.setWindowWidth(1);
  r.setScreenPmarker1({200, 600});
  r.setScreenPmarker2({800, 600});
  r.setMarker1Set(true);
  r.setMarker2Set(true);
  const auto dark = [](const auto& p) { return p.r < 60 && p.g < 60 && p.b < 60; };
  const auto white = [](const auto& p) { return p.r == 255 && p.g == 255 && p.b == 255; };
  const auto lightBlue = [](const auto& p) { return p.b > 200 && p.r < 120; };
  // Across the crosshair's upper arm (row 354) and the measuring line
  // (column 500), outwards from the pixel boundary at their centre.
  for (const float ratio : {1.0f, 2.0f}) {
    SCOPED_TRACE(ratio);
    // The ratio scales the line widths: ratio 2 doubles both the yellow core and the dark edge.
    r.setPixelsPerPoint(ratio);
    r.render();
    const auto px = frame();
    const int half = static_cast<int>(ratio), edge = static_cast<int>(ratio);  // 2 points wide, 1 point edges
    for (int i = 0; i < half; ++i) {
      EXPECT_TRUE(isYellow(at(px, 511 - i, 354)) && isYellow(at(px, 512 + i, 354))) << i;
      EXPECT_TRUE(lightBlue(at(px, 500, 599 - i)) && lightBlue(at(px, 500, 600 + i))) << i;
    }
    for (int i = half; i < half + edge; ++i) {
      EXPECT_TRUE(dark(at(px, 511 - i, 354)) && dark(at(px, 512 + i, 354))) << i;
      EXPECT_TRUE(dark(at(px, 500, 599 - i)) && dark(at(px, 500, 600 + i))) << i;
    }
    // One pixel past the edge the white slice shows again.
    EXPECT_TRUE(white(at(px, 511 - half - edge, 354)) && white(at(px, 512 + half + edge, 354)));
    EXPECT_TRUE(white(at(px, 500, 599 - half - edge)) && white(at(px, 500, 600 + half + edge)));
  }
}

// Scale 99 still draws the slice; scale 101 leaves only the crosshair and sprites.
TEST_F(OverlayTest, AboveScale100OnlyCrosshairAndSpritesRemain) {
  auto& r = *renderer_;
  r.setWindowCenter(-10);  // the slice would be white
  r.setWindowWidth(1);
  r.setMarker1Set(true);
  r.setMarker2Set(true);
  struct Case {
    float scale;
    bool sliceShown;
  };
  for (const Case c : {Case{99, true}, Case{101, false}}) {
    r.setViewScale(c.scale);
    r.setScreenPmarker1({300, 300});
    r.setScreenPmarker2({300, 600});
    r.render();
    const auto px = frame();
    // Pixel (200, 200) is white only when the slice is drawn.
    EXPECT_EQ(at(px, 200, 200).r == 255, c.sliceShown) << c.scale;
    EXPECT_TRUE(isYellow(at(px, 511, 384 - 30)) || isYellow(at(px, 512, 384 - 30))) << c.scale;
    EXPECT_GT(at(px, 300, 300).r, 200) << c.scale;  // sprites stay
    EXPECT_GT(at(px, 300, 600).r, 200) << c.scale;
    // The measuring line between them goes with the slice (under white, the
    // blue line blends to white; over black it shows blue).
    const auto mid = at(px, 300, 450);
    const auto midLeft = at(px, 299, 450);
    // Over the white slice the blended line is not checked; with the slice gone the line must be
    // gone as well.
    if (!c.sliceShown) {
      EXPECT_TRUE(isBlack(mid) && isBlack(midLeft)) << c.scale;
    }
  }
}

TEST_F(OverlayTest, DrawableWithItsOwnFramebufferGetsTheFrame) {
  // The third argument gives a drawable with its own framebuffer; the frame must still reach it.
  makeRenderer(1024, 768, true);
  // The series from SetUp is bound again, to the new renderer.
  renderer_->setShownSeries(series_);
  renderer_->setWindowCenter(-10);  // everything white
  renderer_->setWindowWidth(1);
  renderer_->render();
  const auto px = frame();
  EXPECT_EQ(at(px, 300, 300).r, 255);
  EXPECT_TRUE(isYellow(at(px, 511, 384 - 30)) || isYellow(at(px, 512, 384 - 30)));
}

// --- resources and failures ---

class ResourceTest : public RenderFixture {
 protected:
  // A copy of the shipped resources in a scratch folder, one file altered.
  render::ResourceLocator copyWith(const std::string& file, const std::optional<std::string>& content) {
    namespace fs = std::filesystem;
    // Every shader pair and the sprite are copied, so only the altered file differs from what
    // ships.
    for (const char* name : {"Shader", "WholeSampleShader", "WindowedShader", "CrossShader", "MarkerShader"}) {
      for (const char* type : {"vsh", "fsh"}) {
        fs::copy_file(*platform::pathForResource(name, type), resDir_.path() + "/" + name + "." + type,
                      fs::copy_options::overwrite_existing);
      }
    }
    fs::copy_file(*platform::pathForResource("MarkerPoint", "png"), resDir_.path() + "/MarkerPoint.png",
                  fs::copy_options::overwrite_existing);
    const std::string path = resDir_.path() + "/" + file;
    // Given content overwrites the file; nullopt deletes it.
    if (content) {
      std::ofstream(path, std::ios::trunc) << *content;
    } else {
      fs::remove(path);
    }
    // The locator gives a path only when the file exists in the scratch folder, and nullopt
    // otherwise.
    return [dir = resDir_.path()](const std::string& name, const std::string& type) -> std::optional<std::string> {
      const std::string p = dir + "/" + name + "." + type;
      if (!std::filesystem::exists(p)) return std::nullopt;
      return p;
    };
  }
  testsupport::ScratchDir resDir_{"tavrin-render-res"};
};

TEST_F(ResourceTest, BrokenShadersFailCreationWithTheirMessage) {
  struct Case {
    const char* file;
    std::optional<std::string> content;
    std::vector<std::string> messages;
  };
  const std::string bad = "void main() { this is not glsl }";
  // A missing file is expected to log a load failure and a compile failure. Bad source logs a
  // compile failure, and a mismatched varying logs a link failure.
  const Case cases[] = {
      {"Shader.vsh", std::nullopt, {"Failed to load vertex shader", "Failed to compile vertex shader"}},
      {"CrossShader.fsh", std::nullopt, {"Failed to load vertex shader", "Failed to compile fragment shader"}},
      {"MarkerShader.vsh", bad, {"Failed to compile vertex shader"}},
      {"Shader.fsh", bad, {"Failed to compile fragment shader"}},
      // Compiles, but the varying has no match in the vertex stage.
      {"MarkerShader.fsh",
       std::string("precision mediump float; varying vec3 nowhere; void main() { gl_FragColor = vec4(nowhere, 1.0); }"),
       {"Failed to link program: "}},
  };
  for (const auto& c : cases) {
    // Each case copies the files again, so the previous case's change is undone.
    const auto locator = copyWith(c.file, c.content);
    testing::internal::CaptureStderr();
    // Creation is expected to return nothing and to write its reasons to stderr.
    auto r = render::ES2Renderer::create(egl_->drawable(), locator);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r) << c.file;
    for (const auto& m : c.messages) EXPECT_NE(log.find(m), std::string::npos) << c.file << ": " << log;
  }
}

TEST_F(ResourceTest, AWindowingPassThatCannotRunFallsBackToGreysFromTheCpu) {
  // A pass program without its texCoord attribute can't run, as on a device
  // whose off-screen framebuffer can't be completed.
  const auto locator = copyWith("WholeSampleShader.vsh", std::string(
      "attribute vec2 position; uniform mat4 modelViewProj; varying vec2 v_texCoord;\n"
      "void main() { gl_Position = modelViewProj * vec4(position, 0.0, 1.0); v_texCoord = position; }"));
  renderer_ = render::ES2Renderer::create(egl_->drawable(), locator);
  ASSERT_TRUE(renderer_);
  ASSERT_TRUE(renderer_->resizeFromLayer(egl_->drawable()));
  auto series = makeVolume("1.2.826.0.2.4", 64, 64, 64, 1, 1, 1);
  // Representation 1 reads samples as signed, so −2000 is stored in the uint16_t through its cast.
  series->setPixelRepresentation(1);
  ASSERT_TRUE(writeSlice("1.2.826.0.2.4", "a_", 32, 64, 64,
                         [](int, int c) { return static_cast<std::uint16_t>(c < 32 ? -2000 : 30000); }));
  testing::internal::CaptureStderr();
  renderer_->setShownSeries(series);
  renderer_->resetCamera();
  // Width 1 around −2000 gives half grey for the left columns (−2000) and white for the right ones
  // (30000).
  renderer_->setWindowCenter(-2000);
  renderer_->setWindowWidth(1);
  renderer_->render();
  const std::string log = testing::internal::GetCapturedStderr();
  // The fallback is logged while the series is shown.
  EXPECT_NE(log.find("slices are windowed on the CPU"), std::string::npos) << log;
  auto px = frame();
  EXPECT_TRUE(testsupport::near(at(px, 40, 40).r, 128, 1));
  EXPECT_EQ(at(px, 200, 40).r, 255);
  // Centre 30000 turns the left side black and the right side half grey, so signed values survive
  // the CPU path.
  renderer_->setWindowCenter(30000);
  renderer_->render();
  px = frame();
  EXPECT_TRUE(isBlack(at(px, 40, 40)));
  EXPECT_TRUE(testsupport::near(at(px, 200, 40).r, 128, 1));
}

TEST_F(ResourceTest, MissingSpriteIsLoggedAndCreationGoesOn) {
  // An empty optional deletes the sprite; the text overwrites it with data that is not a PNG.
  for (const std::optional<std::string>& content : {std::optional<std::string>{}, std::optional<std::string>{"not a png"}}) {
    const auto locator = copyWith("MarkerPoint.png", content);
    testing::internal::CaptureStderr();
    auto r = render::ES2Renderer::create(egl_->drawable(), locator);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // Creation still succeeds and logs this line for both a missing and an unreadable sprite.
    EXPECT_NE(log.find("Do real error checking here"), std::string::npos);
  }
}

TEST_F(ResourceTest, FailedMarkerValidationEndsTheFrameWithBlendingOn) {
  // Two samplers of different types on one texture unit: links, but fails
  // validation.
  const auto locator = copyWith("MarkerShader.fsh", std::string(
      "precision mediump float; uniform sampler2D marker; uniform samplerCube other; varying vec2 v_texCoord;\n"
      "void main() { gl_FragColor = texture2D(marker, v_texCoord) * textureCube(other, vec3(v_texCoord, 1.0)).a; }"));
  renderer_ = render::ES2Renderer::create(egl_->drawable(), locator);
  ASSERT_TRUE(renderer_);
  ASSERT_TRUE(renderer_->resizeFromLayer(egl_->drawable()));
  auto series = makeVolume("1.2.826.0.2.3", 64, 64, 64, 1, 1, 1);
  ASSERT_TRUE(writeSlice("1.2.826.0.2.3", "a_", 32, 64, 64, [](int, int) -> std::uint16_t { return 0; }));
  renderer_->setShownSeries(series);
  renderer_->resetCamera();
  renderer_->setWindowCenter(5000);  // black slice
  auto& r = *renderer_;
  // The markers sit on row 60, 140 pixels apart.
  r.setScreenPmarker1({60, 60});
  r.setScreenPmarker2({200, 60});
  // Marker 2 alone draws its sprite without a line, and the frame ends with blending off.
  r.setMarker2Set(true);
  r.render();
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  // With both markers set, the marker program runs and fails its validation.
  r.setMarker1Set(true);
  testing::internal::CaptureStderr();
  r.render();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to validate program: "), std::string::npos) << log;
  // Blending is left on after the failed pass.
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  const auto px = frame();
  // The failed marker pass draws no sprite at marker 2.
  EXPECT_LT(at(px, 200, 60).r, 30);  // no marker 2 in that frame
  // The next frame's slice is drawn with blending still on; opaque, so it
  // looks the same.
  r.setMarker1Set(false);
  r.setMarker2Set(false);
  // The next frame's window makes the slice white.
  r.setWindowCenter(-10);
  r.setWindowWidth(1);
  r.render();
  EXPECT_EQ(at(frame(), 100, 100).r, 255);
  // px still holds the failed frame, whose line at x = 130 between the markers was drawn before
  // the sprite pass.
  EXPECT_GT(std::max(at(px, 130, 60).b, at(px, 130, 59).b), 200);  // the line came before
}

// A zero-sized drawable cannot complete the framebuffer. A later resize to 300 × 200 works, and
// frames take its size.
TEST_F(RenderFixture, ResizeToNothingFailsAndKeepsScreenMatrices) {
  egl_->resize(0, 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(renderer_->resizeFromLayer(egl_->drawable()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to make complete framebuffer object"), std::string::npos);
  egl_->resize(300, 200);
  ASSERT_TRUE(renderer_->resizeFromLayer(egl_->drawable()));
  EXPECT_EQ(renderer_->backingWidth(), 300);
  EXPECT_EQ(renderer_->backingHeight(), 200);
  renderer_->render();
  // 300 × 200 pixels of 4 bytes each.
  EXPECT_EQ(frame().size(), 300u * 200 * 4);
}

}  // namespace
}  // namespace rendertest
