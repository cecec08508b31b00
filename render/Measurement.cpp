/*
 * Computes the geometry of measurements drawn on a slice and converts lists of them to and from
 * line-based text. A fixed table ties each kind to its text name, and kindName and kindNamed both
 * search it. Angle and Cobb values share degreesBetween, and region area and hit testing treat the
 * two points as opposite box corners. decodeMeasurements checks each line against pointsNeeded, so
 * every measurement it returns has exactly the points its kind needs.
 */
#include "render/Measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>

namespace render {

namespace {

struct KindName {
  MeasurementKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {{MeasurementKind::Length, "length"},
                                   {MeasurementKind::Angle, "angle"},
                                   {MeasurementKind::Cobb, "cobb"},
                                   {MeasurementKind::Ellipse, "ellipse"},
                                   {MeasurementKind::Rectangle, "rectangle"}};

// Degrees between two directions, 0..180.
double degreesBetween(double ux, double uy, double vx, double vy) {
  const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
  // A zero-length arm, or a NaN length, fails this test and gives 0.
  if (!(lu > 0) || !(lv > 0)) return 0;
  // atan2 of cross and dot keeps its precision near 0 and 180 degrees.
  return std::atan2(std::abs(ux * vy - uy * vx), ux * vx + uy * vy) * 180.0 / std::numbers::pi;
}

}  // namespace

int pointsNeeded(MeasurementKind kind) {
  switch (kind) {
    case MeasurementKind::Angle:
      return 3;
    case MeasurementKind::Cobb:
      return 4;
    default:
      return 2;
  }
}

bool isRegion(MeasurementKind kind) { return kind == MeasurementKind::Ellipse || kind == MeasurementKind::Rectangle; }

std::string kindName(MeasurementKind kind) {
  for (const auto& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  // A kind not in the table falls back to "length".
  return "length";
}

std::optional<MeasurementKind> kindNamed(const std::string& name) {
  for (const auto& k : kKindNames) {
    // Names must match exactly, including case.
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

double distance(PlanePoint a, PlanePoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

double angleDegrees(PlanePoint a, PlanePoint vertex, PlanePoint c) {
  return degreesBetween(a.x - vertex.x, a.y - vertex.y, c.x - vertex.x, c.y - vertex.y);
}

double cobbDegrees(PlanePoint a, PlanePoint b, PlanePoint c, PlanePoint d) {
  const double between = degreesBetween(b.x - a.x, b.y - a.y, d.x - c.x, d.y - c.y);
  // Lines have no direction: 170 degrees between two drawn strokes is 10
  // between the lines.
  return std::min(between, 180.0 - between);
}

double regionAreaMM2(MeasurementKind kind, PlanePoint a, PlanePoint b) {
  const double w = std::abs(b.x - a.x), h = std::abs(b.y - a.y);
  // A 10 by 4 box gives 40 for a rectangle and π·10·4/4 ≈ 31.4 for its ellipse.
  return kind == MeasurementKind::Ellipse ? std::numbers::pi * w * h / 4 : w * h;
}

double distanceToSegment(PlanePoint p, PlanePoint a, PlanePoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double lengthSquared = dx * dx + dy * dy;
  // A zero-length segment is treated as a point, which also avoids dividing by zero below.
  if (!(lengthSquared > 0)) return distance(p, a);
  // t is p's projection onto the line, clamped to the segment. For a=(0,0), b=(10,0) and p=(15,3),
  // t=1.5 clamps to 1 and the distance is hypot(5,3) ≈ 5.83.
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared, 0.0, 1.0);
  return distance(p, {a.x + t * dx, a.y + t * dy});
}

bool regionContains(MeasurementKind kind, PlanePoint a, PlanePoint b, PlanePoint p) {
  const double x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
  const double y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
  if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1) return false;
  // For a rectangle the box test alone decides, with edges included.
  if (kind != MeasurementKind::Ellipse) return true;
  const double rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
  // A flat ellipse contains nothing, while a flat rectangle still contains the points on its line.
  if (!(rx > 0) || !(ry > 0)) return false;
  const double u = (p.x - (x0 + rx)) / rx, v = (p.y - (y0 + ry)) / ry;
  // p is scaled so that the ellipse becomes the unit circle.
  return u * u + v * v <= 1;
}

std::string encodeMeasurements(const std::vector<Measurement>& measurements) {
  std::string text;
  char number[32];
  for (const auto& m : measurements) {
    text += kindName(m.kind) + " " + std::to_string(m.direction) + " " + std::to_string(m.slice);
    for (const auto& p : m.points) {
      // 17 significant digits read back as the same double.
      for (const double v : {p.x, p.y}) {
        std::snprintf(number, sizeof number, " %.17g", v);
        text += number;
      }
    }
    text += "\n";
  }
  return text;
}

std::vector<Measurement> decodeMeasurements(const std::string& text) {
  std::vector<Measurement> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string name;
    Measurement m;
    // Lines missing the kind, direction or slice are skipped.
    if (!(in >> name >> m.direction >> m.slice)) continue;
    const auto kind = kindNamed(name);
    if (!kind || m.direction < 0 || m.direction > 2 || m.slice < 0) continue;
    m.kind = *kind;
    std::vector<double> numbers;
    double v = 0;
    while (in >> v) numbers.push_back(v);
    const bool finite = std::all_of(numbers.begin(), numbers.end(), [](double n) { return std::isfinite(n); });
    // The number loop stops either at end of line or at a token that is not a number, and eof
    // tells the two apart, so a line with trailing text is dropped. An angle line needs exactly 6
    // numbers.
    if (!in.eof() || !finite || numbers.size() != 2 * static_cast<std::size_t>(pointsNeeded(m.kind))) continue;
    for (std::size_t i = 0; i < numbers.size(); i += 2) m.points.push_back({numbers[i], numbers[i + 1]});
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace render
