#pragma once
// The camera of a slice view: where the shown image lies in the view, how
// far it is zoomed and panned, and the mapping between the view's pixels,
// the world and the image. Plain arithmetic: no GL, no Qt.
//
//   view:  pixels of the drawable, origin top left, y down;
//   world: millimetres in the slice's plane, y up; the image covers
//          (0, 0) .. extent, its top edge at y = extent.height;
//   image: millimetres from the image's top-left corner, y down.
//
// The eye is the world point at the view's centre; the scale is view pixels
// per millimetre.
#include <optional>

#include "render/Math.h"

namespace render {

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  float width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Where the camera looks from and how near.
struct CameraPose {
  Vector3f eye;
  float scale = 0;
};

class SliceCamera {
 public:
  SliceCamera() = default;
  SliceCamera(int viewWidth, int viewHeight, Size extent, CameraPose pose)
      : viewWidth_(viewWidth), viewHeight_(viewHeight), extent_(extent), pose_(pose) {}

  // --- the matrices the picture is drawn with ---
  Matrix4f proj() const;
  Matrix4f projInv() const;
  Matrix4f camTWorld() const;
  Matrix4f projTWorld() const;
  Matrix4f worldTProj() const;
  // Image millimetres to world millimetres (its own inverse).
  Matrix4f worldTImage() const;

  // --- mapping ---
  Vector3f viewToWorld(Point view) const;  // z = 0
  Point worldToView(const Vector3f& world) const;
  Point viewToImage(Point view) const;
  Point imageToView(Point image) const;

  // --- moving the camera ---
  // The eye after a drag of `offset` view pixels in all since the pan
  // started at `start`: the image follows the finger.
  Vector3f eyeAfterPan(const Vector3f& start, Point offset) const;
  // Zoomed by `factor` about a view point: the world point under it stays.
  CameraPose zoomedAbout(Point view, float factor) const;
  // The whole image in view in both dimensions, centred; none without an
  // image or a view size.
  std::optional<CameraPose> fitted() const;
  // Centred, the width fitted in a landscape view, else the height.
  CameraPose reset() const;
  // The pan (view pixels, as for eyeAfterPan) that brings a view point at
  // least 10 % of the view inside each edge; none where it already is.
  Point panBringingInside(Point view) const;

 private:
  Matrix4f screenTProj() const;
  Matrix4f projTScreen() const;
  float halfWidth() const;
  float halfHeight() const;

  int viewWidth_ = 0;
  int viewHeight_ = 0;
  Size extent_;
  CameraPose pose_;
};

}  // namespace render
