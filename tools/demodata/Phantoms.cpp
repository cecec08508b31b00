#include "tools/demodata/Phantoms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace tools {
namespace {

// Hounsfield values.
constexpr double kAir = -1000, kLung = -850, kFat = -95, kWater = 0, kCSF = 8, kWhiteMatter = 28,
                 kGreyMatter = 40, kSoftTissue = 45, kMuscle = 55, kBlood = 42, kLiver = 60, kKidney = 35,
                 kDisc = 90, kCancellous = 260, kCortical = 1250, kDiploe = 650, kTooth = 1800;

// One filled ellipse in the plane of a slice (millimetres, x to the
// patient's left, y posterior), painted over what lies below it.
struct Ellipse {
  double cx, cy, rx, ry, hu;
};

// The cross-section of an ellipsoid at height z, if it reaches it.
bool ellipsoidAt(double z, double cx, double cy, double cz, double rx, double ry, double rz, double hu,
                 std::vector<Ellipse>& out, double shrink = 0) {
  const double t = (z - cz) / rz;
  if (t <= -1 || t >= 1) return false;
  const double f = std::sqrt(1 - t * t);
  const double ax = rx * f - shrink, ay = ry * f - shrink;
  if (ax <= 0 || ay <= 0) return false;
  out.push_back({cx, cy, ax, ay, hu});
  return true;
}

// Paints the ellipses in order into one slice of stored values
// (HU + 1024, 12 bits), with a little deterministic noise.
class SlicePainter {
 public:
  explicit SlicePainter(const SyntheticSeriesRecipe& recipe)
      : recipe_{recipe.columns, recipe.rows, recipe.spacingX, recipe.spacingY} {}

  void paint(int image, const std::vector<Ellipse>& shapes, std::uint16_t* out) const {
    const int cols = recipe_.columns, rows = recipe_.rows;
    std::vector<float> hu(std::size_t(cols) * rows, float(kAir));
    const double x0 = -0.5 * recipe_.spacingX * (cols - 1);
    const double y0 = -0.5 * recipe_.spacingY * (rows - 1);
    for (const Ellipse& e : shapes) {
      const int rFirst = std::max(0, int(std::ceil((e.cy - e.ry - y0) / recipe_.spacingY)));
      const int rLast = std::min(rows - 1, int(std::floor((e.cy + e.ry - y0) / recipe_.spacingY)));
      for (int r = rFirst; r <= rLast; ++r) {
        const double dy = (y0 + r * recipe_.spacingY - e.cy) / e.ry;
        const double w = 1 - dy * dy;
        if (w < 0) continue;
        const double half = e.rx * std::sqrt(w);
        const int cFirst = std::max(0, int(std::ceil((e.cx - half - x0) / recipe_.spacingX)));
        const int cLast = std::min(cols - 1, int(std::floor((e.cx + half - x0) / recipe_.spacingX)));
        float* row = hu.data() + std::size_t(r) * cols;
        std::fill(row + std::max(cFirst, 0), row + std::max(cLast + 1, cFirst), float(e.hu));
      }
    }
    std::uint32_t state = 0x9E3779B9u ^ std::uint32_t(image * 2654435761u);
    for (std::size_t i = 0; i < hu.size(); ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const double noise = hu[i] <= kLung ? 0 : double(int(state % 17) - 8);  // +-8 HU inside the body
      const double stored = std::clamp(hu[i] + noise + 1024.0, 0.0, 4095.0);
      out[i] = std::uint16_t(stored);
    }
  }

 private:
  struct Geometry {
    int columns, rows;
    double spacingX, spacingY;
  } recipe_;
};

// ---- Head: z from the neck (0) to the vertex, 1.25 mm apart ----

std::vector<Ellipse> headSlice(double z) {
  std::vector<Ellipse> s;
  // Neck: skin, fat, muscle, airway, cervical spine, vessels.
  if (z < 95) {
    s.push_back({0, 14, 52, 56, kSoftTissue});
    s.push_back({0, 14, 48, 52, kFat});
    s.push_back({0, 16, 43, 46, kMuscle});
    s.push_back({0, -14, 8, 7, kAir});
    for (int side : {-1, 1}) {
      s.push_back({side * 22.0, 0, 4, 4, kBlood + 10});
      s.push_back({side * 30.0, 4, 6, 5, kBlood});
    }
  }
  // Face in front of and below the cranium: soft tissue with the jaw.
  ellipsoidAt(z, 0, -38, 72, 60, 58, 48, kSoftTissue, s);
  ellipsoidAt(z, 0, -38, 72, 60, 58, 48, kFat, s, 3);
  ellipsoidAt(z, 0, -38, 72, 60, 58, 48, kMuscle, s, 7);
  if (z > 30 && z < 62) {
    const double t = (z - 30) / 32;
    s.push_back({0, -42 - 8 * t, 40 + 6 * t, 32, kCortical});  // mandible
    s.push_back({0, -40 - 8 * t, 37 + 6 * t, 29, kCancellous});
    s.push_back({0, -38 - 8 * t, 34 + 6 * t, 26, kSoftTissue});  // floor of the mouth, tongue
    if (z > 52) s.push_back({0, -42 - 8 * t, 36, 26, kTooth});
    if (z > 52) s.push_back({0, -38 - 8 * t, 30, 22, kSoftTissue});
  }
  s.push_back({0, -14, 8, 7, kAir});  // pharynx
  // Cervical vertebrae up to the skull base: bodies and discs, the canal.
  if (z < 66) {
    const bool disc = std::fmod(z, 16.0) > 12.5;
    s.push_back({0, 18, 11, 9, disc ? kDisc : kCortical});
    if (!disc) s.push_back({0, 18, 9.5, 7.5, kCancellous});
    s.push_back({0, 38, 12, 10, kCortical});
    s.push_back({0, 36, 8, 7, kCSF});
    s.push_back({0, 52, 3, 8, kCortical});
  }
  // Cranium: scalp, fat, skull (outer table, diploe, inner table), CSF, brain.
  const double cz = 120, rz = 76;
  if (ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kSoftTissue, s)) {
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kFat, s, 2.5);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kSoftTissue, s, 4.5);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kCortical, s, 6);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kDiploe, s, 8);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kCortical, s, 11);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kCSF, s, 13);
    ellipsoidAt(z, 0, 4, cz, 74, 92, rz, kGreyMatter, s, 15);
    ellipsoidAt(z, 0, 6, cz + 6, 52, 68, 56, kWhiteMatter, s);
    for (int side : {-1, 1}) {
      ellipsoidAt(z, side * 18.0, 6, 124, 9, 14, 10, kGreyMatter, s);  // basal ganglia
      ellipsoidAt(z, side * 10.0, -2, 134, 6, 28, 11, kCSF, s);        // lateral ventricles
      ellipsoidAt(z, side * 20.0, 30, 126, 5, 10, 10, kCSF, s);        // occipital horns
    }
    ellipsoidAt(z, 0, 8, 120, 2.5, 10, 6, kCSF, s);  // third ventricle
    // Falx between the hemispheres, high up.
    if (z > 130) {
      const double t = (z - cz) / rz;
      s.push_back({0, 4, 1.2, std::max(0.0, 80 * std::sqrt(std::max(0.0, 1 - t * t)) - 16), kCSF + 30});
    }
    // Cerebellum, brain stem and fourth ventricle low in the back.
    ellipsoidAt(z, 0, 42, 84, 46, 26, 18, kGreyMatter, s);
    ellipsoidAt(z, 0, 18, 86, 12, 11, 26, kWhiteMatter, s);
    ellipsoidAt(z, 0, 34, 90, 5, 4, 6, kCSF, s);
    // Skull base under the brain's front: the floor of the anterior fossa.
    ellipsoidAt(z, 0, -34, 86, 44, 36, 2.5, kCortical, s);
  }
  // Orbits with globes and lenses, maxillary and frontal sinuses, nose.
  for (int side : {-1, 1}) {
    ellipsoidAt(z, side * 31.0, -64, 100, 17, 17, 16, kCortical, s);
    ellipsoidAt(z, side * 31.0, -64, 100, 15, 15, 14, kFat, s);
    ellipsoidAt(z, side * 31.0, -70, 100, 12, 12, 12, kWater + 15, s);
    ellipsoidAt(z, side * 31.0, -81, 100, 4, 1.5, 4, kSoftTissue + 60, s);
    ellipsoidAt(z, side * 26.0, -52, 76, 16, 20, 14, kCortical, s);
    ellipsoidAt(z, side * 26.0, -52, 76, 14, 18, 12.5, kAir, s);
  }
  ellipsoidAt(z, 0, -92, 80, 11, 16, 20, kSoftTissue, s);  // nose
  for (int side : {-1, 1}) ellipsoidAt(z, side * 5.0, -84, 80, 3, 12, 14, kAir, s);  // nasal cavities
  ellipsoidAt(z, 0, -78, 126, 15, 7, 8, kCortical, s);     // frontal sinus
  ellipsoidAt(z, 0, -78, 126, 12, 5, 6, kAir, s);
  return s;
}

// ---- Spine: lower thoracic to sacrum, 3 mm apart ----

std::vector<Ellipse> spineSlice(double z) {
  std::vector<Ellipse> s;
  // Body wall: skin, subcutaneous fat, abdominal muscles, the abdomen.
  s.push_back({0, 20, 160, 112, kSoftTissue});
  s.push_back({0, 20, 156, 108, kFat});
  s.push_back({0, 20, 140, 98, kMuscle});
  s.push_back({0, 18, 134, 92, kFat - 5});
  s.push_back({0, 0, 124, 80, kSoftTissue});
  // Liver and kidneys at mid height, the lung bases behind the liver at the top.
  if (z > 130) s.push_back({-60, -10, 70 * std::min(1.0, (z - 130) / 60), 60, kLiver});
  if (z > 190) {
    const double t = (z - 190) / 50;
    for (int side : {-1, 1}) s.push_back({side * 78.0, 40, 36 * t + 5, 34 * t + 5, kLung});
  }
  for (int side : {-1, 1}) {
    const double t = (z - 150) / 55;
    if (std::abs(t) < 1) {
      const double f = std::sqrt(1 - t * t);
      s.push_back({side * 72.0, 40, 26 * f, 34 * f, kKidney});
      s.push_back({side * 68.0, 40, 8 * f, 12 * f, kFat});  // renal sinus
    }
  }
  // Bowel with gas.
  for (int i = 0; i < 5; ++i) {
    const double a = i * 1.3 + z * 0.02;
    s.push_back({45 * std::cos(a), -40 + 18 * std::sin(a * 1.7), 16, 12, kSoftTissue - 10});
    s.push_back({45 * std::cos(a), -40 + 18 * std::sin(a * 1.7), 9, 6, kAir});
  }
  // Muscles beside the spine: psoas (growing downwards) and paraspinals.
  const double psoas = std::clamp((200 - z) / 120, 0.2, 1.0);
  for (int side : {-1, 1}) {
    s.push_back({side * 36.0, 50, 18 * psoas, 16 * psoas, kMuscle});
    s.push_back({side * 32.0, 86, 24, 16, kMuscle});
  }
  // Aorta and vena cava in front of the spine.
  s.push_back({-8, 20, 11, 11, kBlood});
  s.push_back({22, 22, 12, 10, kBlood - 5});
  // Vertebrae every 33 mm: body (cortical shell, cancellous core) then disc.
  const double level = std::fmod(z + 8, 33.0);
  const bool disc = level > 26;
  const double bodyWidth = 22 + (240 - z) * 0.03;
  if (disc) {
    s.push_back({0, 52, bodyWidth, 17, kDisc});
    s.push_back({0, 52, bodyWidth * 0.5, 8, kDisc + 25});  // nucleus
  } else {
    s.push_back({0, 52, bodyWidth, 17, kCortical});
    s.push_back({0, 52, bodyWidth - 2, 15, kCancellous});
  }
  // Posterior elements: pedicles and lamina ring, transverse and spinous
  // processes, on the level of the body; the canal throughout.
  if (!disc || level < 29) {
    s.push_back({0, 80, 17, 13, kCortical});
    if (level > 6 && level < 20) {
      for (int side : {-1, 1}) s.push_back({side * 30.0, 76, 16, 4.5, kCortical});
      s.push_back({0, 100, 4, 14, kCortical});
      s.push_back({0, 100, 2.5, 12, kCancellous});
    }
  }
  s.push_back({0, 78, 11, 9, kCSF});  // canal
  // Centre the spine in the image, so the middle coronal slice cuts it.
  for (Ellipse& e : s) e.cy -= 45;
  return s;
}

}  // namespace

std::vector<DemoSet> demoSets() {
  std::vector<DemoSet> sets;

  DemoSet head;
  head.baseName = "";
  SyntheticSeriesRecipe& h = head.recipe;
  h.patientName = "Head Data";
  h.patientID = "DEMO-HEAD";
  h.birthDate = "19790913";
  h.seriesInstanceUID = "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473";
  h.studyInstanceUID = makeUID("demo/head/study");
  h.seriesDescription = "CT";
  h.columns = h.rows = 512;
  h.images = 157;
  h.spacingX = h.spacingY = 0.48828125;  // 250 mm field of view
  h.spacingZ = 1.25;
  h.bitsAllocated = 16;
  h.bitsStored = 12;
  h.rescaleIntercept = -1024;
  h.shuffleFileOrder = false;
  h.fileNamePattern = "%03d.dcm";
  h.imageTransferSyntaxes.assign(157, "");
  h.imageTransferSyntaxes[10] = xfer::kJpegLosslessSV1;
  h.imageTransferSyntaxes[60] = xfer::kRLE;
  h.imageTransferSyntaxes[78] = xfer::kJpegLSLossless;  // the preview image
  h.imageTransferSyntaxes[120] = xfer::kJpegLossless;
  for (int i = 0; i < h.images; ++i) h.sopInstanceUIDs.push_back(makeUID("demo/head/" + std::to_string(i)));
  sets.push_back(std::move(head));

  DemoSet spine;
  spine.baseName = "spine";
  SyntheticSeriesRecipe& p = spine.recipe;
  p.patientName = "Spine Data";
  p.patientID = "DEMO-SPINE";
  p.birthDate = "19530224";
  p.seriesInstanceUID = "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.123";
  p.studyInstanceUID = makeUID("demo/spine/study");
  p.seriesDescription = "CT";
  p.columns = p.rows = 512;
  p.images = 80;
  p.spacingX = 0.68359375;  // 350 mm wide
  p.spacingY = 0.5859375;   // 300 mm deep
  p.spacingZ = 3.0;
  p.bitsAllocated = 16;
  p.bitsStored = 12;
  p.rescaleIntercept = -1024;
  p.shuffleFileOrder = false;
  p.fileNamePattern = "spine%03d.dcm";
  p.imageTransferSyntaxes.assign(80, "");
  p.imageTransferSyntaxes[5] = xfer::kJpegLosslessSV1;
  p.imageTransferSyntaxes[40] = xfer::kRLE;  // the preview image
  p.imageTransferSyntaxes[60] = xfer::kJpegLSLossless;
  for (int i = 0; i < p.images; ++i) p.sopInstanceUIDs.push_back(makeUID("demo/spine/" + std::to_string(i)));
  sets.push_back(std::move(spine));

  for (DemoSet& set : sets) {
    const bool isHead = set.baseName.empty();
    auto painter = std::make_shared<SlicePainter>(set.recipe);
    const double spacingZ = set.recipe.spacingZ;
    set.recipe.slice = [painter, isHead, spacingZ](int image, std::uint16_t* out) {
      const double z = image * spacingZ;
      painter->paint(image, isHead ? headSlice(z) : spineSlice(z), out);
    };
  }
  return sets;
}

void writeDemoData(const std::string& dir) {
  for (const DemoSet& set : demoSets()) writeSyntheticSeries(set.recipe, dir);
}

}  // namespace tools
