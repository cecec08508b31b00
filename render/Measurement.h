#pragma once
// Measurements kept on a slice: lengths, angles, Cobb angles and regions,
// their geometry and the text they are stored as. Plain arithmetic: no GL,
// no Qt.
//
// Points are millimetres in the plane of the stack they were drawn on, in
// the renderer's world coordinates (x to the right, y up; the image covers
// [0, extX] × [0, extY] with its first row at the top), so they need no
// conversion when the camera moves and keep their size on any screen.
#include <optional>
#include <string>
#include <vector>

namespace render {

enum class MeasurementKind { Length, Angle, Cobb, Ellipse, Rectangle };

struct PlanePoint {
  double x = 0, y = 0;
  friend bool operator==(const PlanePoint&, const PlanePoint&) = default;
};

struct Measurement {
  MeasurementKind kind = MeasurementKind::Length;
  int direction = 0;  // stack: 0 axial, 1 sagittal, 2 coronal
  int slice = 0;      // index in that stack
  // Length: the two ends. Angle: arm end, vertex, arm end. Cobb: two lines
  // (0-1 and 2-3). Ellipse and rectangle: two opposite corners of the box.
  std::vector<PlanePoint> points;
  friend bool operator==(const Measurement&, const Measurement&) = default;
};

// How many points a finished measurement of this kind has.
int pointsNeeded(MeasurementKind kind);
bool isRegion(MeasurementKind kind);
// "length", "angle", "cobb", "ellipse", "rectangle"; and back.
std::string kindName(MeasurementKind kind);
std::optional<MeasurementKind> kindNamed(const std::string& name);

double distance(PlanePoint a, PlanePoint b);
// The angle at the vertex between the arms to a and c, 0..180 degrees; 0
// when an arm has no length.
double angleDegrees(PlanePoint a, PlanePoint vertex, PlanePoint c);
// The angle between the lines a-b and c-d, 0..90 degrees whichever way
// they were drawn; 0 when a line has no length.
double cobbDegrees(PlanePoint a, PlanePoint b, PlanePoint c, PlanePoint d);
// The drawn shape's own area: |dx·dy| for a rectangle, π·(dx/2)·(dy/2) for
// the ellipse inscribed in the box.
double regionAreaMM2(MeasurementKind kind, PlanePoint a, PlanePoint b);
// Shortest distance from p to the segment a-b.
double distanceToSegment(PlanePoint p, PlanePoint a, PlanePoint b);
// Whether p lies in the region (the ellipse inscribed in the box a-b, or the box).
bool regionContains(MeasurementKind kind, PlanePoint a, PlanePoint b, PlanePoint p);

// One measurement a line: "kind direction slice x y x y ...", numbers
// written so that they read back exactly. Lines that don't read as a whole
// measurement are left out, so a damaged value loses only what is damaged.
std::string encodeMeasurements(const std::vector<Measurement>& measurements);
std::vector<Measurement> decodeMeasurements(const std::string& text);

}  // namespace render
