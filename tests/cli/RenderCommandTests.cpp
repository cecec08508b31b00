// tavrin-cli render: a stored series drawn headless into a PNG.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "model/ManagedObjectContext.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"
#include "tests/render/RenderFixture.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace rendertest {
namespace {

constexpr const char* kUid = "1.2.826.0.4.1";

class RenderCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 64³ volume, 1 mm voxels, without a view state. Axial slices are
    // white left of column 32 and black right of it; coronal slice 3 is all
    // white.
    auto ctx = open();
    ASSERT_TRUE(ctx);
    auto s = model::Series::create();
    s->setSeriesInstanceUID(kUid);
    s->setSeriesModality("CT");
    s->setTimeStamp(std::chrono::system_clock::now());
    s->setImageAxialSizeX(64), s->setImageAxialSizeY(64), s->setImageAxialSizeZ(64);
    s->setImageSagittalSizeX(64), s->setImageSagittalSizeY(64), s->setImageSagittalSizeZ(64);
    s->setImageCoronalSizeX(64), s->setImageCoronalSizeY(64), s->setImageCoronalSizeZ(64);
    for (const char* k : {"imageAxialPixelSpacingX", "imageAxialPixelSpacingY", "imageSagittalPixelSpacingX",
                          "imageSagittalPixelSpacingY", "imageCoronalPixelSpacingX", "imageCoronalPixelSpacingY"}) {
      s->setValueForKey(k, 1.0);
    }
    ctx->insertObject(s);
    ASSERT_TRUE(ctx->save());
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(writeSlice(kUid, "a_", i, 64, 64, [](int, int c) -> std::uint16_t { return c < 32 ? 4000 : 0; }));
    }
    ASSERT_TRUE(writeSlice(kUid, "c_", 3, 64, 64, [](int, int) -> std::uint16_t { return 4000; }));
  }

  std::shared_ptr<model::ManagedObjectContext> open() {
    auto coordinator = std::make_shared<model::PersistentStoreCoordinator>(model::ManagedObjectModel::current());
    if (!coordinator->addPersistentStore(model::layout::storePath())) return nullptr;
    return model::ManagedObjectContext::create(coordinator).value;
  }

  std::shared_ptr<model::Series> stored() {
    for (const auto& s : open()->fetchSeries())
      if (s->seriesInstanceUID() == kUid) return s;
    return nullptr;
  }

  int run(const QStringList& args, QString* err = nullptr) {
    QProcess p;
    QStringList all = {"--documents", QString::fromStdString(platform::documentsDirectory()), "--settings",
                       QString::fromStdString(dir_.path() + "/settings.ini")};
    all << args;
    p.start(TAVRIN_CLI_PATH, all);
    if (!p.waitForFinished(60000)) return -1;
    if (err) *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  QString out(const char* name) const { return QString::fromStdString(dir_.path() + "/" + name); }

  testsupport::ScratchDir dir_{"tavrin-render-cli"};
};

bool yellow(QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 60; }

TEST_F(RenderCommandTest, ASeriesNeverShownIsDrawnWholeWithCrosshairAndKeepsNoCamera) {
  QString err;
  ASSERT_EQ(run({"render", kUid, "--size", "256x256", "--window", "2000,4000", "--out", out("a.png")}, &err), 0)
      << err.toStdString();
  const QImage img(out("a.png"));
  ASSERT_EQ(img.width(), 256);
  ASSERT_EQ(img.height(), 256);
  // The whole 64 mm image in the 256-pixel view: white from the very left
  // edge to the middle, black to the very right edge.
  EXPECT_EQ(qRed(img.pixel(2, 40)), 255);
  EXPECT_EQ(qRed(img.pixel(120, 40)), 255);
  EXPECT_EQ(qRed(img.pixel(136, 40)), 0);
  EXPECT_EQ(qRed(img.pixel(253, 40)), 0);
  // Crosshair at the middle slices: the centre, arm above it.
  EXPECT_TRUE(yellow(img.pixel(127, 114)) || yellow(img.pixel(128, 114)));
  // Opening gave the series a view state with its middle slices; the
  // one-off window was not kept, and no camera was stored: the viewer
  // still fits the series to its own view.
  const auto s = stored();
  ASSERT_TRUE(s && s->viewerState());
  EXPECT_EQ(s->viewerState()->sliceIndexAxial(), 32);
  EXPECT_FALSE(s->viewerState()->scale());
  EXPECT_FALSE(s->viewerState()->panPositionAxialX());
  EXPECT_NE(s->viewerState()->windowWidth(), 4000.0f);
}

TEST_F(RenderCommandTest, AStoredViewIsDrawnAsStoredAndFitOnlyWithFit) {
  {
    // Zoomed in (8 pixels per mm) on the image's left part (x = 8 mm).
    auto ctx = open();
    for (const auto& s : ctx->fetchSeries()) {
      if (s->seriesInstanceUID() != kUid) continue;
      auto vs = model::ViewerState::create(ctx.get());
      s->setViewerState(vs);
      vs->setSliceIndexAxial(32), vs->setSliceIndexSagittal(32), vs->setSliceIndexCoronal(32);
      vs->setPanPositionAxialX(8.0f), vs->setPanPositionAxialY(32.0f);
      vs->setPanPositionSagittalX(32.0f), vs->setPanPositionSagittalY(32.0f);
      vs->setPanPositionCoronalX(32.0f), vs->setPanPositionCoronalY(32.0f);
      vs->setScale(8.0f);
    }
    ASSERT_TRUE(ctx->save());
  }
  struct Case {
    bool fit;
    int left, right;  // red at x = 2 and x = 200
  };
  for (const auto& c : {Case{false, 0, 255}, Case{true, 255, 0}}) {
    QStringList args = {"render", kUid, "--size", "256x256", "--window", "2000,4000", "--out", out("v.png")};
    if (c.fit) args << "--fit";
    QString err;
    ASSERT_EQ(run(args, &err), 0) << err.toStdString();
    const QImage img(out("v.png"));
    EXPECT_EQ(qRed(img.pixel(2, 40)), c.left) << c.fit;
    EXPECT_EQ(qRed(img.pixel(200, 40)), c.right) << c.fit;
  }
  EXPECT_EQ(stored()->viewerState()->scale(), 8.0f);  // --fit left the stored view as it was
}

TEST_F(RenderCommandTest, AnUnknownOptionOrAMissingValueShowsTheUsageLine) {
  struct Case {
    QStringList args;
    const char* message;
    const char* usage = "usage: tavrin-cli render UID";
  };
  const Case cases[] = {
      {{"render", kUid, "--frame", "2", "--out", out("x.png")}, "unknown option --frame"},
      {{"render", kUid, "--out"}, "--out needs a value"},
      {{"render", kUid, "--fit=yes", "--out", out("x.png")}, "--fit takes no value"},
      // Before the command its name is not known yet: the general usage.
      {{"--frame", "2", "render", kUid, "--out", out("x.png")}, "unknown option --frame", "usage: tavrin-cli ["},
  };
  for (const auto& c : cases) {
    QString err;
    EXPECT_EQ(run(c.args, &err), 2) << c.args.join(' ').toStdString();
    EXPECT_TRUE(err.contains(c.message)) << err.toStdString();
    EXPECT_TRUE(err.contains(c.usage)) << err.toStdString();
    EXPECT_FALSE(QImage(out("x.png")).width() > 0) << c.args.join(' ').toStdString();
  }
}

TEST_F(RenderCommandTest, OverridesShowTheRequestedSliceAndLeaveTheStoredView) {
  ASSERT_EQ(run({"render", kUid, "--size", "128x128", "--out", out("first.png")}), 0);
  QString err;
  ASSERT_EQ(run({"render", kUid, "--direction", "coronal", "--slice", "3", "--window", "100,1", "--size", "128x128",
                 "--out", out("c.png")},
                &err),
            0)
      << err.toStdString();
  const QImage img(out("c.png"));
  ASSERT_EQ(img.width(), 128);
  EXPECT_EQ(qRed(img.pixel(64, 20)), 255);  // the white coronal slice
  const auto vs = stored()->viewerState();
  EXPECT_EQ(vs->viewDirection(), 0);
  EXPECT_EQ(vs->sliceIndexCoronal(), 32);
  EXPECT_NE(vs->windowCenter(), 100.0f);
}

TEST_F(RenderCommandTest, WindowIsGivenInModalityUnits) {
  // Unsigned CT with intercept -1024: 40 HU is stored as 1064.
  {
    auto ctx = open();
    for (const auto& s : ctx->fetchSeries()) {
      if (s->seriesInstanceUID() == kUid) s->setRescaleIntercept(-1024.0), s->setPixelRepresentation(0);
    }
    ASSERT_TRUE(ctx->save());
  }
  ASSERT_TRUE(writeSlice(kUid, "a_", 5, 64, 64, [](int, int) -> std::uint16_t { return 1064; }));
  struct Case {
    const char* window;
    int grey;
  };
  for (const auto& c : {Case{"40,1", 128}, Case{"39,1", 255}, Case{"41,1", 0}, Case{"1064,400", 0}}) {
    QString err;
    ASSERT_EQ(run({"render", kUid, "--slice", "5", "--window", c.window, "--size", "128x128", "--out", out("w.png")}, &err),
              0)
        << err.toStdString();
    EXPECT_NEAR(qRed(QImage(out("w.png")).pixel(40, 40)), c.grey, 1) << c.window;
  }
  // The stored view keeps its own window, in stored units: 40/400 HU.
  EXPECT_EQ(stored()->viewerState()->windowCenter(), 1064.0f);
  EXPECT_EQ(stored()->viewerState()->windowWidth(), 400.0f);
}

TEST_F(RenderCommandTest, BadRequestsFailWithoutOutput) {
  struct Case {
    QStringList args;
    int status;
  };
  const Case cases[] = {
      {{"render", "1.2.3.4.5", "--out", out("x.png")}, 1},                     // no such series
      {{"render", "../1.2", "--out", out("x.png")}, 1},                        // not a UID: no such series, no path
      {{"render", kUid, "--slice", "64", "--out", out("x.png")}, 1},           // no such slice file
      {{"render", kUid, "--direction", "oblique", "--out", out("x.png")}, 2},
      {{"render", kUid, "--size", "0x10", "--out", out("x.png")}, 2},
      {{"render", kUid, "--size", "huge", "--out", out("x.png")}, 2},
      {{"render", kUid, "--window", "40", "--out", out("x.png")}, 2},
      {{"render", kUid}, 2},  // no --out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.status) << c.args.join(' ').toStdString();
    EXPECT_FALSE(QImage(out("x.png")).width() > 0) << c.args.join(' ').toStdString();
  }
}

// Directions are anatomical planes: a sagittal acquisition's axial view is
// its row reformat, turned anterior up with the patient's left on the
// right, and list names each plane's size as shown.
TEST_F(RenderCommandTest, DirectionsNameThePlaneWhateverTheAcquisition) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.orientation = tools::orientation::kSagittal;
  recipe.seriesInstanceUID = "1.2.826.0.4.2";
  recipe.columns = 31;  // along y, 2 mm
  recipe.rows = 21;     // along z, 3 mm
  recipe.spacingX = 2;
  recipe.spacingY = 3;
  recipe.images = 25;  // along x, 2.5 mm
  for (int i = 0; i < recipe.images; ++i) recipe.zPositions.push_back((i - 12) * 2.5);
  recipe.phantom = tools::markerPhantom;
  const std::string source = dir_.path() + "/sagittal";
  tools::writeSyntheticSeries(recipe, source);
  QString err;
  ASSERT_EQ(run({"import", QString::fromStdString(source)}, &err), 0) << err.toStdString();

  QProcess list;
  list.start(TAVRIN_CLI_PATH, {"--documents", QString::fromStdString(platform::documentsDirectory()), "--settings",
                               QString::fromStdString(dir_.path() + "/settings.ini"), "list"});
  ASSERT_TRUE(list.waitForFinished(60000));
  const QString text = QString::fromUtf8(list.readAllStandardOutput());
  EXPECT_TRUE(text.contains("\taxial\tsagittal\tcoronal")) << text.toStdString();
  // Axial: x (25 slices) across, y (31 columns) down, 21 slices along z;
  // sagittal: the acquired images; coronal: x across, z down.
  EXPECT_TRUE(text.contains("\t25x31x21\t31x21x25\t25x21x31\t1\n")) << text.toStdString();

  struct Case {
    const char* direction;
    std::uint16_t marker;
    int dx, dy;  // sign of its offset from the centre: right, down
  };
  for (const Case& c : {Case{"axial", 3000, 1, 0}, Case{"axial", 2000, 0, -1}, Case{"coronal", 3000, 1, 0},
                        Case{"coronal", 4000, 0, -1}, Case{"sagittal", 2000, -1, 0}, Case{"sagittal", 4000, 0, -1}}) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.marker));
    // Window 976 / 4000 HU: stored 0..4000 onto the greys.
    ASSERT_EQ(run({"render", "1.2.826.0.4.2", "--direction", c.direction, "--window", "976,4000", "--size", "256x256",
                   "--out", out("p.png")},
                  &err),
              0)
        << err.toStdString();
    const QImage img = QImage(out("p.png")).convertToFormat(QImage::Format_RGB888);
    const int grey = int(std::lround(c.marker / 4000.0 * 255));
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QRgb p = img.pixel(x, y);
        if (qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && std::abs(qRed(p) - grey) <= 6) sx += x, sy += y, ++n;
      }
    ASSERT_GT(n, 20) << "the marker is in view";
    const double ox = sx / n - 128, oy = sy / n - 128;
    // A series never shown is drawn whole: each plane is about 63 mm on its
    // longer side, so 14 mm is 256 / 63 * 14 = 57 pixels off the centre.
    EXPECT_NEAR(ox, 57 * c.dx, 12);
    EXPECT_NEAR(oy, 57 * c.dy, 12);
  }
}

// A diffusion series of three volumes imported by tavrin-cli: list counts
// them, --volume K (from 1) draws volume K, and a volume it lacks is an error.
TEST_F(RenderCommandTest, VolumeDrawsTheVolumeAskedForAndListCountsThem) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.modality = "MR";
  recipe.sopClassUID = tools::kMRImageStorage;
  recipe.columns = 32;
  recipe.rows = 32;
  recipe.images = 4;
  recipe.seriesInstanceUID = "1.2.826.0.4.24";
  // Every sample of volume v is 1000 (v + 1): volumes are told apart by grey.
  recipe.pixel = [](int image, int, int) { return std::uint16_t(1000 * (image / 4 + 1)); };
  tools::makeFourDimensional(recipe, 3, tools::VolumeKey::Diffusion);
  tools::writeSyntheticSeries(recipe, dir_.path() + "/dwi");
  QString err;
  ASSERT_EQ(run({"import", QString::fromStdString(dir_.path() + "/dwi")}, &err), 0) << err.toStdString();
  {
    QProcess p;
    p.start(TAVRIN_CLI_PATH, {"--documents", QString::fromStdString(platform::documentsDirectory()), "--settings",
                              QString::fromStdString(dir_.path() + "/settings.ini"), "list"});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString listed = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(listed.contains("\tvolumes\n")) << listed.toStdString();
    EXPECT_TRUE(listed.contains("1.2.826.0.4.24\t")) << listed.toStdString();
    EXPECT_TRUE(listed.contains("\t3\n")) << listed.toStdString();
  }
  // Window 2000 +- 1000 (stored units, intercept -1024): greys 0, 127, 255.
  const int expected[] = {0, 128, 255};
  for (int volume = 1; volume <= 3; ++volume) {
    SCOPED_TRACE(volume);
    const QString file = out("volume.png");
    ASSERT_EQ(run({"render", "1.2.826.0.4.24", "--volume", QString::number(volume), "--window", "976,2000", "--size",
                   "64x64", "--out", file},
                  &err),
              0)
        << err.toStdString();
    const QImage image(file);
    EXPECT_NEAR(qRed(image.pixel(20, 20)), expected[volume - 1], 2);
  }
  EXPECT_EQ(run({"render", "1.2.826.0.4.24", "--volume", "4", "--out", out("x.png")}, &err), 1);
  EXPECT_TRUE(err.contains("3 volumes")) << err.toStdString();
  EXPECT_EQ(run({"render", "1.2.826.0.4.24", "--volume", "0", "--out", out("x.png")}), 2);
  EXPECT_FALSE(QImage(out("x.png")).width() > 0);
}

// The previous release's library (store file v1.0.4 and its slice files)
// opens with today's tavrin-cli and its series looks as that release drew it.
class KeptLibraryTest : public ::testing::Test {
 protected:
  // The library a release left (tests/data/store-<release>) as the documents.
  void keep(const std::string& release) {
    namespace fs = std::filesystem;
    const fs::path kept = fs::path(TAVRIN_SOURCE_DIR) / "tests/data" / ("store-" + release);
    fs::create_directories(documents());
    fs::copy_file(kept / "Viewer.sqlite", fs::path(documents()) / "Viewer.sqlite");
    fs::copy(kept / "series", fs::path(documents()) / "series", fs::copy_options::recursive);
  }
  std::string documents() const { return dir_.path() + "/documents"; }
  int run(const QStringList& args, QString* err) {
    QProcess p;
    QStringList all = {"--documents", QString::fromStdString(documents()), "--settings",
                       QString::fromStdString(dir_.path() + "/settings.ini")};
    all << args;
    p.start(TAVRIN_CLI_PATH, all);
    if (!p.waitForFinished(60000)) return -1;
    *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  testsupport::ScratchDir dir_{"tavrin-render-kept"};
};

bool isCrosshair(QRgb p) { return !(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)); }

bool nearCrosshair(const QImage& img, int x, int y) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int u = x + dx, v = y + dy;
      if (u >= 0 && v >= 0 && u < img.width() && v < img.height() && isCrosshair(img.pixel(u, v))) return true;
    }
  }
  return false;
}

// The row holding most crosshair pixels: its horizontal arm.
int crosshairRow(const QImage& img) {
  int best = -1, most = 0;
  for (int y = 0; y < img.height(); ++y) {
    int n = 0;
    for (int x = 0; x < img.width(); ++x) n += yellow(img.pixel(x, y)) ? 1 : 0;
    if (n > most) most = n, best = y;
  }
  return best;
}

TEST_F(KeptLibraryTest, SeriesOfThePreviousReleaseRendersAsItDidThen) {
  // Its view state: axial slice 6 of 12, 2.5 mm apart, scale 3. The picture
  // is the same (within a level of rounding); in the sagittal and coronal
  // views the crosshair now marks the row that holds axial slice 6 (row
  // 12-1-6), one row (7.5 screen pixels) above where that release drew it.
  keep("v1.0.4");
  const char* const kUidKept = "1.2.826.0.1.3680043.9.7104.1.4";
  struct Case {
    const char* direction;
    int crosshairShift;  // screen rows up
  };
  for (const auto& c : {Case{"axial", 0}, Case{"sagittal", 7}, Case{"coronal", 7}}) {
    const QString out = QString::fromStdString(dir_.path() + "/" + c.direction + ".png");
    QString err;
    ASSERT_EQ(run({"render", kUidKept, "--direction", c.direction, "--size", "96x96", "--out", out}, &err), 0)
        << c.direction << ": " << err.toStdString();
    const QImage now = QImage(out).convertToFormat(QImage::Format_RGB888);
    const QImage then =
        QImage(QString::fromStdString(std::string(TAVRIN_SOURCE_DIR) + "/tests/data/store-v1.0.4/render-" +
                                      c.direction + ".png"))
            .convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(now.size(), then.size()) << c.direction;
    int worst = 0, picture = 0;
    for (int y = 0; y < now.height(); ++y) {
      for (int x = 0; x < now.width(); ++x) {
        const QRgb a = now.pixel(x, y), b = then.pixel(x, y);
        // The crosshair now has a dark edge: the picture is compared
        // beside it.
        if (nearCrosshair(now, x, y) || nearCrosshair(then, x, y)) continue;
        ++picture;
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    }
    EXPECT_LE(worst, 1) << c.direction;
    EXPECT_GT(picture, 96 * 96 * 9 / 10) << c.direction;
    const int shift = crosshairRow(then) - crosshairRow(now);
    EXPECT_NEAR(shift, c.crosshairShift, 1) << c.direction;
  }
}

// Release v1.0.5's library: the same picture in every direction, crosshair
// included, and the volume option finds no second stack in it.
TEST_F(KeptLibraryTest, SeriesOfReleaseOneZeroFiveRendersAsItDidThen) {
  keep("v1.0.5");
  const char* const kUidKept = "1.2.826.0.1.3680043.9.7104.1.5";
  for (const char* direction : {"axial", "sagittal", "coronal"}) {
    const QString out = QString::fromStdString(dir_.path() + "/" + direction + ".png");
    QString err;
    ASSERT_EQ(run({"render", kUidKept, "--direction", direction, "--size", "96x96", "--out", out}, &err), 0)
        << direction << ": " << err.toStdString();
    const QImage now = QImage(out).convertToFormat(QImage::Format_RGB888);
    const QImage then = QImage(QString::fromStdString(std::string(TAVRIN_SOURCE_DIR) +
                                                      "/tests/data/store-v1.0.5/render-" + direction + ".png"))
                            .convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(now.size(), then.size()) << direction;
    // The crosshair is drawn wider now, over a dark edge: the pixels within
    // 3 of the old one's coloured pixels are left out.
    const auto nearCrosshair = [&](int x, int y) {
      for (int v = std::max(0, y - 3); v <= std::min(then.height() - 1, y + 3); ++v)
        for (int u = std::max(0, x - 3); u <= std::min(then.width() - 1, x + 3); ++u) {
          const QRgb c = then.pixel(u, v);
          if (qRed(c) != qBlue(c) || qGreen(c) != qBlue(c)) return true;
        }
      return false;
    };
    int worst = 0;
    for (int y = 0; y < now.height(); ++y)
      for (int x = 0; x < now.width(); ++x) {
        if (nearCrosshair(x, y)) continue;
        const QRgb a = now.pixel(x, y), b = then.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    EXPECT_LE(worst, 1) << direction;
  }
  QString err;
  const QString out = QString::fromStdString(dir_.path() + "/v2.png");
  EXPECT_EQ(run({"render", kUidKept, "--volume", "2", "--size", "96x96", "--out", out}, &err), 1);
  EXPECT_TRUE(err.contains("1 volume")) << err.toStdString();
}

}  // namespace
}  // namespace rendertest

namespace rendertest {
namespace {

// Runs tavrin-cli on the test's library and returns what it printed.
QString printed(const QStringList& args, const std::string& settings, int* status) {
  QProcess p;
  QStringList all = {"--documents", QString::fromStdString(platform::documentsDirectory()), "--settings",
                     QString::fromStdString(settings)};
  p.start(TAVRIN_CLI_PATH, all << args);
  *status = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

TEST_F(RenderCommandTest, MeasurementsArePrintedOneALineOrAsJsonWithFreshStatistics) {
  {
    auto ctx = open();
    // Every test adds its series to the same library: give each the list.
    for (const auto& s : ctx->fetchSeries()) {
      if (s->seriesInstanceUID() != kUid) continue;
      auto state = s->viewerState() ? s->viewerState() : model::ViewerState::create(ctx.get());
      // A 50 mm length on axial slice 3, and on slice 5 a 10 × 9.8 mm box over
      // the white half (x < 32 mm): 10 × 10 pixel centres of 4000.
      state->setMeasurements(std::string("length 0 3 0 0 30 40\n"
                                         "rectangle 0 5 0.2 54.2 10.2 64\n"
                                         "angle 1 7 10 0 0 0 0 10\n"));
      s->setViewerState(state);
    }
    ASSERT_TRUE(ctx->save());
  }
  const std::string settings = dir_.path() + "/settings.ini";
  int status = -1;
  const QString lines = printed({"measurements", kUid}, settings, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines.toStdString(),
            "1\tlength\taxial 4\t50.0 mm\n"
            "2\trectangle\taxial 6\tmean 4000.0, SD 0.0, min 4000.0, max 4000.0, area 98.0 mm\u00b2\n"
            "3\tangle\tsagittal 8\t90.0\u00b0\n");
  const QString json = printed({"measurements", kUid, "--json"}, settings, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(json.startsWith("[{\"kind\":\"length\",\"direction\":\"axial\",\"sliceIndex\":3,"
                              "\"points\":[[0,0],[30,40]],\"lengthMM\":50}"))
      << json.toStdString();
  EXPECT_TRUE(json.contains("\"pixels\":100,\"mean\":4000,\"sd\":0,\"min\":4000,\"max\":4000,\"unit\":\"\"}"))
      << json.toStdString();
  EXPECT_TRUE(json.trimmed().endsWith("\"degrees\":90}]")) << json.toStdString();

  // Unknown series, or not a UID at all.
  printed({"measurements", "1.2.3.4"}, settings, &status);
  EXPECT_EQ(status, 1);
  printed({"measurements", "../etc"}, settings, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace rendertest
