// The information on the image, computed without a window: orientation
// letters and direction names per acquisition, the scale bar, the corner
// texts, the keyboard map and the modality units of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <QDate>
#include <QLocale>
#include <chrono>
#include <fstream>

#include "model/Series.h"
#include "platform/Documents.h"
#include "viewer/ImageOverlay.h"
#include "viewer/PatientOrientation.h"
#include "viewer/SliceSampler.h"
#include "viewer/ViewerKeys.h"
#include "viewer/WindowControl.h"

using viewer::EdgeLetters;
using viewer::PatientVector;
using viewer::SeriesOrientation;

namespace {

// One acquisition: the row and column direction cosines passed to SeriesOrientation, and what each
// of the three view directions should show for them.
struct Acquisition {
  const char* name;
  // Patient-space cosines, x then y then z. For the axial row, {1, 0, 0} points toward the right
  // edge, labelled L, and {0, 1, 0} points toward the bottom edge, labelled P.
  PatientVector row, column;
  // Per direction (0 acquired, 1 "s_", 2 "c_"): the title and the letters
  // left, right, top, bottom (the reformats as turned on screen).
  std::array<const char*, 3> titles;
  // Indexed like titles, so letters[d] belongs to titles[d].
  std::array<EdgeLetters, 3> letters;
};

// In the oblique row, the row cosine is (cos 30°, sin 30°, 0) and the column runs straight down
// the body. That is why the left and right edges and the reformat's edges carry two letters, while
// head and foot stay single.
const Acquisition kAcquisitions[] = {
    {"axial", {1, 0, 0}, {0, 1, 0}, {"Axial", "Sagittal", "Coronal"},
     {EdgeLetters{"R", "L", "A", "P"}, EdgeLetters{"A", "P", "H", "F"}, EdgeLetters{"R", "L", "H", "F"}}},
    {"sagittal", {0, 1, 0}, {0, 0, -1}, {"Sagittal", "Coronal", "Axial"},
     {EdgeLetters{"A", "P", "H", "F"}, EdgeLetters{"R", "L", "H", "F"}, EdgeLetters{"R", "L", "A", "P"}}},
    {"coronal", {1, 0, 0}, {0, 0, -1}, {"Coronal", "Sagittal", "Axial"},
     {EdgeLetters{"R", "L", "H", "F"}, EdgeLetters{"A", "P", "H", "F"}, EdgeLetters{"R", "L", "A", "P"}}},
    // Turned 30 degrees about the body axis: two letters where the image
    // runs between two axes; the nearest planes name the stacks.
    {"oblique", {0.8660254, 0.5, 0}, {0, 0, -1}, {"Coronal", "Sagittal", "Axial"},
     {EdgeLetters{"RA", "LP", "H", "F"}, EdgeLetters{"AL", "PR", "H", "F"}, EdgeLetters{"RA", "LP", "AL", "PR"}}},
};

// Builds a model::Date for a calendar day from the millisecond count of its local midnight, as
// QDate::startOfDay gives it.
model::Date dateOf(int y, int m, int d) {
  const qint64 ms = QDate(y, m, d).startOfDay().toMSecsSinceEpoch();
  return model::Date(std::chrono::milliseconds(ms));
}

}  // namespace

// Each acquisition builds a SeriesOrientation from its row and column cosines alone and compares
// every direction's title and four edge letters with the table entry.
TEST(Orientation, LettersAndDirectionNamesForEachAcquisitionAndDirection) {
  for (const Acquisition& a : kAcquisitions) {
    SCOPED_TRACE(a.name);
    const SeriesOrientation o(a.row, a.column);
    const auto titles = o.directionTitles();
    // d is 0 for the acquired images and 1 or 2 for the reformats. The same index reads
    // directionTitles() and edgeLetters().
    for (int d = 0; d < 3; ++d) {
      SCOPED_TRACE(d);
      EXPECT_EQ(titles[static_cast<std::size_t>(d)], a.titles[static_cast<std::size_t>(d)]);
      const EdgeLetters l = o.edgeLetters(d);
      const EdgeLetters& e = a.letters[static_cast<std::size_t>(d)];
      EXPECT_EQ(l.left, e.left);
      EXPECT_EQ(l.right, e.right);
      EXPECT_EQ(l.top, e.top);
      EXPECT_EQ(l.bottom, e.bottom);
    }
  }
}

// Whatever the acquisition, each reformat is on screen as its plane is
// read: axial anterior up and the patient's right on the left, coronal head
// up and right on the left, sagittal head up and anterior on the left. The
// acquired images stay as acquired.
TEST(Orientation, EveryReformatIsShownInItsPlanesStandardOrientation) {
  // The expected letters per plane title for a reformat, looked up by the title the orientation
  // itself reports.
  const std::map<std::string, EdgeLetters> standard{{"Axial", {"R", "L", "A", "P"}},
                                                    {"Coronal", {"R", "L", "H", "F"}},
                                                    {"Sagittal", {"A", "P", "H", "F"}}};
  struct Case {
    const char* name;
    PatientVector row, column;
    EdgeLetters acquired;
  };
  // Patient positions are expressed only through the cosines. For example, a feet-first axial has
  // its row reversed to {-1, 0, 0}, so the acquired left and right edges swap to L and R while top
  // and bottom stay A and P.
  const Case cases[] = {
      {"axial head first supine", {1, 0, 0}, {0, 1, 0}, {"R", "L", "A", "P"}},
      {"axial feet first supine", {-1, 0, 0}, {0, 1, 0}, {"L", "R", "A", "P"}},
      {"axial head first prone", {-1, 0, 0}, {0, -1, 0}, {"L", "R", "P", "A"}},
      {"axial right decubitus", {0, 1, 0}, {-1, 0, 0}, {"A", "P", "L", "R"}},
      {"axial left decubitus", {0, -1, 0}, {1, 0, 0}, {"P", "A", "R", "L"}},
      {"sagittal", {0, 1, 0}, {0, 0, -1}, {"A", "P", "H", "F"}},
      {"sagittal feet first", {0, -1, 0}, {0, 0, 1}, {"P", "A", "F", "H"}},
      {"coronal", {1, 0, 0}, {0, 0, -1}, {"R", "L", "H", "F"}},
      {"coronal prone", {-1, 0, 0}, {0, 0, -1}, {"L", "R", "H", "F"}},
      {"oblique axial, 20 degrees", {1, 0, 0}, {0, 0.9397, 0.3420}, {"R", "L", "AF", "PH"}},
      {"double oblique coronal", {0.9659, 0.2588, 0}, {0, 0.1736, -0.9848}, {"R", "L", "H", "F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SeriesOrientation o(c.row, c.column);
    const auto titles = o.directionTitles();
    // The acquired direction is compared letter for letter, including any second oblique letter.
    EXPECT_EQ(o.edgeLetters(0), c.acquired);
    // Collapsing the titles into a set catches a plane named twice, which would leave one plane
    // without a direction.
    std::set<std::string> planes(titles.begin(), titles.end());
    EXPECT_EQ(planes.size(), 3u) << "every plane once";
    // Starts at 1 because only the reformats must follow the standard layout; direction 0 was
    // checked above.
    for (int d = 1; d < 3; ++d) {
      SCOPED_TRACE(titles[std::size_t(d)]);
      const EdgeLetters shown = o.edgeLetters(d);
      // at() throws for a title outside the three names, which gtest reports as a failed test.
      const EdgeLetters& want = standard.at(titles[std::size_t(d)]);
      // The strongest letter of each edge (an oblique image adds a second).
      EXPECT_EQ(shown.left.substr(0, 1), want.left);
      EXPECT_EQ(shown.right.substr(0, 1), want.right);
      EXPECT_EQ(shown.top.substr(0, 1), want.top);
      EXPECT_EQ(shown.bottom.substr(0, 1), want.bottom);
    }
  }
}

// A freshly created series has no cosines, so it falls back to the axial order of titles.
TEST(Orientation, ASeriesWithoutCosinesIsAxialAndItsCosinesAreRead) {
  auto series = model::Series::create();
  EXPECT_EQ(SeriesOrientation::of(*series).directionTitles(),
            (std::array<std::string, 3>{"Axial", "Sagittal", "Coronal"}));
  series->setOrientationRowX(0.0);
  series->setOrientationRowY(1.0);
  series->setOrientationRowZ(0.0);
  series->setOrientationColumnX(0.0);
  series->setOrientationColumnY(0.0);
  // Five of the six cosines are set here. The result stays axial until the sixth arrives, so a
  // partial orientation is never used.
  EXPECT_EQ(SeriesOrientation::of(*series).directionTitles()[0], "Axial");  // one cosine still missing
  series->setOrientationColumnZ(-1.0);
  EXPECT_EQ(SeriesOrientation::of(*series).directionTitles(),
            (std::array<std::string, 3>{"Sagittal", "Coronal", "Axial"}));
  EXPECT_EQ(SeriesOrientation::of(*series).edgeLetters(0), (EdgeLetters{"A", "P", "H", "F"}));

  // Degenerate cosines (parallel) read as axial rather than as nonsense.
  series->setOrientationColumnY(1.0);
  // Row and column are now both {0, 1, 0}. Parallel vectors span no plane, so the result must be
  // the default axial letters.
  series->setOrientationColumnZ(0.0);
  EXPECT_EQ(SeriesOrientation::of(*series).edgeLetters(0), (EdgeLetters{"R", "L", "A", "P"}));
}

TEST(Orientation, AGantryTiltBelowTheObliqueThresholdKeepsOneLetter) {
  const double tilt = 10 * 3.14159265358979 / 180;
  // A 10° tilt gives a column of about (0, 0.985, -0.174). Its z part is too small to add a second
  // letter, unlike the 20° oblique axial case above, which shows AF and PH.
  const SeriesOrientation o({1, 0, 0}, {0, std::cos(tilt), -std::sin(tilt)});
  EXPECT_EQ(o.edgeLetters(0), (EdgeLetters{"R", "L", "A", "P"}));
}

// scale is taken as view points per millimetre and width as view width in points. The bar is the
// longest listed round length not exceeding width / 5 / scale.
TEST(ScaleBar, IsTheLongestRoundLengthWithinAFifthOfTheView) {
  struct Case {
    float scale, width;
    double mm;
    const char* label;
  };
  const Case cases[] = {
      {3, 400, 20, "20 mm"},       // at most 26.7 mm
      {12.5f, 400, 5, "5 mm"},     // at most 6.4 mm
      {0.5f, 1000, 200, "200 mm"}, // at most 400 mm
      {1, 500, 100, "100 mm"},     // exactly a fifth
      {200, 400, 0.2, "0.2 mm"},   // strongly zoomed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const viewer::ScaleBar bar = viewer::scaleBar(c.scale, c.width);
    EXPECT_DOUBLE_EQ(bar.millimetres, c.mm);
    // The bar's drawn length is always its millimetres times the scale.
    EXPECT_FLOAT_EQ(bar.pixels, static_cast<float>(c.mm) * c.scale);
    EXPECT_EQ(bar.label, c.label);
  }
  // A zero scale or zero width, as before any image is laid out, yields a zero-length bar.
  EXPECT_EQ(viewer::scaleBar(0, 400).millimetres, 0);  // nothing shown yet
  EXPECT_EQ(viewer::scaleBar(3, 0).millimetres, 0);
}

TEST(CornerTexts, ShowPatientStudySliceWindowZoomAndTheValueUnderThePointer) {
  // Fixes the C locale so that month names and decimal points in the expected texts do not depend
  // on the machine.
  QLocale::setDefault(QLocale::c());
  viewer::OverlayInput in;
  // The caret separates family and given name; the corner shows them as "MÜLLER, Anna".
  in.series.patientName = "MÜLLER^Anna";
  in.series.patientID = "PID-0042";
  in.series.patientBirthDate = dateOf(1950, 3, 5);
  in.series.studyDate = dateOf(2024, 11, 28);
  in.series.seriesDescription = "Thorax 1.0 B70f";
  in.series.modality = "CT";
  // The index is zero-based, so slice 7 of 16 is shown as "Slice 8 / 16".
  in.sliceIndex = 7;
  in.sliceCount = 16;
  // One decimal is shown, so -123.456 becomes "-123.5".
  in.slicePosition = -123.456;
  in.unit = "HU";
  in.windowCenter = -600;
  in.windowWidth = 1500;
  // The expected "Zoom 150%" equals viewScale × pixelWidthMM = 3 × 0.5.
  in.viewScale = 3;
  in.pixelWidthMM = 0.5f;
  in.viewWidth = 400;
  // The pointer's two coordinates appear in parentheses, followed by its value and the unit, if
  // any.
  in.pointer = viewer::PointerValue{12, 7, -1000};

  const auto c = viewer::cornerTexts(in);
  EXPECT_EQ(c[viewer::TopLeft], (std::vector<std::string>{"MÜLLER, Anna", "ID PID-0042", "Born 05-Mar-1950"}));
  EXPECT_EQ(c[viewer::TopRight], (std::vector<std::string>{"28-Nov-2024", "Thorax 1.0 B70f", "CT"}));
  EXPECT_EQ(c[viewer::BottomLeft], (std::vector<std::string>{"Slice 8 / 16", "Pos -123.5 mm", "(12, 7) -1000 HU"}));
  EXPECT_EQ(c[viewer::BottomRight], (std::vector<std::string>{"C -600 W 1500 HU", "Zoom 150%"}));

  // An MR reformat: no unit, the position counted from the first slice's side.
  in.series = {};
  // Clearing the series removes the patient and study lines entirely, leaving only the modality at
  // the top right.
  in.series.modality = "MR";
  in.unit = "";
  in.slicePosition = 12;
  // With slicePositionFromEdge set, the position is suffixed with firstSliceEdge, giving "Pos 12
  // mm from R".
  in.slicePositionFromEdge = true;
  in.firstSliceEdge = "R";
  in.windowCenter = 10000.25;
  in.windowWidth = 2000;
  in.pointer = viewer::PointerValue{0, 0, 40000};
  // Adds a "Slice missing" line directly under the slice count.
  in.sliceMissing = true;
  const auto mr = viewer::cornerTexts(in);
  EXPECT_TRUE(mr[viewer::TopLeft].empty());
  EXPECT_EQ(mr[viewer::TopRight], (std::vector<std::string>{"MR"}));
  EXPECT_EQ(mr[viewer::BottomLeft], (std::vector<std::string>{"Slice 8 / 16", "Slice missing", "Pos 12 mm from R", "(0, 0) 40000"}));
  // The centre 10000.25 is expected as "10000.2", and with an empty unit nothing follows the
  // width.
  EXPECT_EQ(mr[viewer::BottomRight][0], "C 10000.2 W 2000");
}

TEST(ViewerKeys, DesktopKeysMapToTheirCommands) {
  using viewer::ViewerCommand;
  struct Case {
    int key;
    // Modifiers are matched together with the key code and the typed text. With Control held, R
    // maps to nothing, while a plain R resets the view.
    Qt::KeyboardModifiers modifiers;
    const char* text;
    ViewerCommand command;
  };
  const Case cases[] = {
      {Qt::Key_Home, Qt::NoModifier, "", ViewerCommand::FirstSlice},
      {Qt::Key_End, Qt::NoModifier, "", ViewerCommand::LastSlice},
      {Qt::Key_Plus, Qt::ShiftModifier, "+", ViewerCommand::ZoomIn},
      {Qt::Key_Equal, Qt::NoModifier, "=", ViewerCommand::ZoomIn},
      {Qt::Key_Minus, Qt::NoModifier, "-", ViewerCommand::ZoomOut},
      {Qt::Key_R, Qt::NoModifier, "r", ViewerCommand::ResetView},
      {Qt::Key_M, Qt::NoModifier, "m", ViewerCommand::ModeMeasure},
      {Qt::Key_W, Qt::NoModifier, "w", ViewerCommand::ModeWindow},
      {Qt::Key_N, Qt::NoModifier, "n", ViewerCommand::ModeNavigate},
      {Qt::Key_I, Qt::NoModifier, "i", ViewerCommand::ToggleInformation},
      {Qt::Key_F1, Qt::NoModifier, "", ViewerCommand::ShowShortcuts},
      {Qt::Key_Slash, Qt::ShiftModifier, "?", ViewerCommand::ShowShortcuts},  // "?" on a US layout
      {Qt::Key_1, Qt::NoModifier, "1", ViewerCommand::PresetSoftTissue},
      {Qt::Key_4, Qt::NoModifier, "4", ViewerCommand::PresetBrain},
      {Qt::Key_0, Qt::NoModifier, "0", ViewerCommand::ImageWindow},
      {Qt::Key_R, Qt::ControlModifier, "", ViewerCommand::None},  // the application's shortcuts stay theirs
      {Qt::Key_X, Qt::NoModifier, "x", ViewerCommand::None},
  };
  for (const Case& c : cases) {
    // Streaming the key code names the failing case, since a loop gives no line of its own.
    EXPECT_EQ(viewer::commandForKey(c.key, c.modifiers, c.text), c.command) << c.key;
  }
  // The shortcut list feeds the help display; here it only has to be non-empty.
  EXPECT_FALSE(viewer::shortcutList().empty());
}

TEST(ViewerKeys, ReadingKeysMapToTheirCommandsAndTheListNamesThem) {
  using viewer::ViewerCommand;
  struct Case {
    int key;
    const char* text;
    ViewerCommand command;
    const char* listed;  // how the list names the key
  };
  const Case cases[] = {
      {Qt::Key_L, "l", ViewerCommand::ToolLength, "L / A / C / E / B"},
      {Qt::Key_A, "a", ViewerCommand::ToolAngle, "L / A / C / E / B"},
      {Qt::Key_C, "c", ViewerCommand::ToolCobb, "L / A / C / E / B"},
      {Qt::Key_E, "e", ViewerCommand::ToolEllipse, "L / A / C / E / B"},
      {Qt::Key_B, "b", ViewerCommand::ToolRectangle, "L / A / C / E / B"},
      {Qt::Key_Delete, "", ViewerCommand::DeleteMeasurement, "Delete / Backspace"},
      {Qt::Key_Backspace, "", ViewerCommand::DeleteMeasurement, "Delete / Backspace"},
      {Qt::Key_K, "k", ViewerCommand::ToggleMeasurementList, "K"},
      {Qt::Key_S, "s", ViewerCommand::CycleSlab, "S"},
      {Qt::Key_BracketLeft, "[", ViewerCommand::SlabThinner, "[ / ]"},
      {Qt::Key_BracketRight, "]", ViewerCommand::SlabThicker, "[ / ]"},
      {Qt::Key_Space, " ", ViewerCommand::PlayCine, "Space"},
      {Qt::Key_Greater, ">", ViewerCommand::NextSeries, "< / >"},
      {Qt::Key_Less, "<", ViewerCommand::PreviousSeries, "< / >"},
  };
  const auto list = viewer::shortcutList();
  for (const Case& c : cases) {
    EXPECT_EQ(viewer::commandForKey(c.key, Qt::NoModifier, c.text), c.command) << c.key;
    // A key counts as listed when some row's first column equals its label exactly. Several keys
    // share one row, such as "Delete / Backspace".
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& row) { return row.first == c.listed; });
    EXPECT_TRUE(listed) << c.listed;
  }
  // "[" typed with AltGr on some layouts still thins the slab.
  EXPECT_EQ(viewer::commandForKey(Qt::Key_8, Qt::AltModifier, "["), ViewerCommand::SlabThinner);
}

TEST(WindowUnits, StoredSamplesAndWindowsReadInModalityUnits) {
  auto ct = model::Series::create();
  ct->setSeriesModality(std::string("CT"));
  // A pixel representation of 1 means signed stored samples.
  ct->setPixelRepresentation(1);
  ct->setRescaleSlope(1.0);
  ct->setRescaleIntercept(0.0);
  // A 16-bit sample of the slice file, read as the series' header says.
  const auto modalityOf = [](const render::PixelFormat& f, std::uint16_t sample) {
    // storedValueOf reads the raw 16 bits as signed or unsigned. toModality then applies the
    // series' rescale slope and intercept.
    return render::toModality(render::storedValueOf(sample, f.isSigned), f);
  };
  const auto signedCT = render::pixelFormatOf(*ct);
  // As unsigned, 0xFC18 is 64536; read as signed, that is 64536 - 65536 = -1000.
  EXPECT_DOUBLE_EQ(modalityOf(signedCT, 0xFC18), -1000);  // air, two's complement
  EXPECT_DOUBLE_EQ(modalityOf(signedCT, 0x7FFF), 32767);

  ct->setPixelRepresentation(0);
  ct->setRescaleIntercept(-1024.0);
  const auto unsignedCT = render::pixelFormatOf(*ct);
  // Unsigned 24 with intercept -1024 gives 24 - 1024 = -1000.
  EXPECT_DOUBLE_EQ(modalityOf(unsignedCT, 24), -1000);
  // toStored inverts the rescale: (40 - (-1024)) / 1 = 1064.
  EXPECT_DOUBLE_EQ(render::toStored(40, unsignedCT), 1064);  // soft tissue centre in stored units

  // A record from before the header values: unsigned, identity.
  auto old = model::Series::create();
  // With no representation or rescale set, 0xFC18 stays 64536 and there is no image window to
  // offer.
  const auto plain = render::pixelFormatOf(*old);
  EXPECT_DOUBLE_EQ(modalityOf(plain, 0xFC18), 64536);
  EXPECT_FALSE(plain.imageWindow);
}

TEST(SliceSample, ReadsOneLittleEndianSampleAndNothingOutsideOrPastTheFile) {
  const std::string path = platform::documentsDirectory() + "/sample-test.raw";
  {
    // The inner scope closes the stream, so all 24 bytes are on disk before the reads.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4 * 3; ++i) {
      const int v = 0xFC00 + i;  // high byte first in value, low byte first in the file
      out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8));
    }
  }
  // The arguments are the width, the height, then x and y. The sample's index is y × width + x.
  EXPECT_EQ(viewer::readSliceSample(path, 4, 3, 0, 0), 0xFC00);
  // For x 3 and y 2: 2 × 4 + 3 = 11, so the sample is 0xFC00 + 11 = 0xFC0B.
  EXPECT_EQ(viewer::readSliceSample(path, 4, 3, 3, 2), 0xFC0B);
  EXPECT_EQ(viewer::readSliceSample(path, 4, 3, 1, 1), 0xFC05);
  // x equal to the width is outside the row and yields no value rather than the next row's first
  // sample.
  EXPECT_FALSE(viewer::readSliceSample(path, 4, 3, 4, 0));   // beside the image
  EXPECT_FALSE(viewer::readSliceSample(path, 4, 3, 0, -1));
  // Claiming 4 rows puts y 3 at byte offset 24, past the 24 bytes written, so nothing is returned.
  EXPECT_FALSE(viewer::readSliceSample(path, 4, 4, 0, 3));   // a short file: the row is missing
  // A file that does not exist yields no value rather than an error.
  EXPECT_FALSE(viewer::readSliceSample(path + ".none", 4, 3, 0, 0));
}
