#include "render/SliceCamera.h"

#include <algorithm>

namespace render {

namespace {

Vector3f toVector3(const Vector4f& v) { return {v.x, v.y, v.z}; }

// The pan along one axis of length L that brings x at least 10 % inside.
float panInside(float L, float x) {
  const float m = 0.1f * L;
  if (x < m || x > L - m) {
    const float k = L / 2 - x;
    const float sigma = k > 0 ? 1.0f : -1.0f;
    return k - sigma * (L / 2 - m);
  }
  return 0.0f;
}

}  // namespace

// Half the view, exactly: the viewport maps the drawing's -1..1 onto the
// whole width, so an odd width's centre lies in the middle of a pixel, and
// reading view points must use the same half or a caliper lands up to a
// pixel off where the picture is.
float SliceCamera::halfWidth() const { return static_cast<float>(viewWidth_) / 2; }
float SliceCamera::halfHeight() const { return static_cast<float>(viewHeight_) / 2; }

Matrix4f SliceCamera::proj() const { return Matrix4f::diagonal(1 / halfWidth(), 1 / halfHeight(), -0.001f, 1); }

// Projection space as the mapping reads it: view pixels from the centre.
Matrix4f SliceCamera::projInv() const { return Matrix4f::diagonal(1, 1, -1000, 1); }

Matrix4f SliceCamera::camTWorld() const {
  const Vector3f e = pose_.eye;
  return lookAt(Vector3f{e.x, e.y, 10}, Vector3f{e.x, e.y, 0}, Vector3f{0, 1, 0});
}

Matrix4f SliceCamera::projTWorld() const {
  const float s = pose_.scale;
  return Matrix4f::diagonal(s, s, s, 1) * proj() * camTWorld();
}

Matrix4f SliceCamera::worldTProj() const {
  const float s = pose_.scale;
  return rigidInverse(camTWorld()) * projInv() * Matrix4f::diagonal(1 / s, 1 / s, 1 / s, 1);
}

Matrix4f SliceCamera::worldTImage() const {
  return Matrix4f::fromColumns({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, extent_.height, 0, 1});
}

Matrix4f SliceCamera::screenTProj() const {
  const float hw = halfWidth(), hh = halfHeight();
  return Matrix4f::fromColumns({hw, 0, 0, 0}, {0, -hh, 0, 0}, {0, 0, 1, 0}, {hw, hh, 0, 1});
}

Matrix4f SliceCamera::projTScreen() const {
  const float hw = halfWidth(), hh = halfHeight();
  return Matrix4f::fromColumns({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {-hw, hh, 0, 1});
}

Vector3f SliceCamera::viewToWorld(Point view) const {
  const Vector4f q = projTScreen() * Vector4f{view.x, view.y, 0, 1};
  const Vector4f w = worldTProj() * q;
  return {w.x, w.y, 0};
}

Point SliceCamera::worldToView(const Vector3f& world) const {
  const Vector4f s = (screenTProj() * projTWorld()) * Vector4f{world.x, world.y, world.z, 1};
  return {s.x, s.y};
}

Point SliceCamera::viewToImage(Point view) const {
  const Vector3f w = viewToWorld(view);
  const Vector4f q = worldTImage() * Vector4f{w.x, w.y, w.z, 1};
  return {q.x, q.y};
}

Point SliceCamera::imageToView(Point image) const {
  return worldToView(toVector3(worldTImage() * Vector4f{image.x, image.y, 0, 1}));
}

Vector3f SliceCamera::eyeAfterPan(const Vector3f& start, Point offset) const {
  const Vector3f v = transformDirection(projTScreen(), Vector3f{offset.x, offset.y, 0});
  const float s = pose_.scale;
  const Vector3f delta = transformDirection(projInv() * Matrix4f::diagonal(1 / s, 1 / s, 1 / s, 1), v);
  return start - delta;
}

CameraPose SliceCamera::zoomedAbout(Point view, float factor) const {
  const Vector3f before = viewToWorld(view);
  const SliceCamera zoomed(viewWidth_, viewHeight_, extent_, {pose_.eye, pose_.scale * factor});
  const Vector3f after = zoomed.viewToWorld(view);
  return {pose_.eye + (before - after), pose_.scale * factor};
}

std::optional<CameraPose> SliceCamera::fitted() const {
  const auto w = static_cast<float>(viewWidth_), h = static_cast<float>(viewHeight_);
  if (!(extent_.width > 0) || !(extent_.height > 0) || !(w > 0) || !(h > 0)) return std::nullopt;
  return CameraPose{{extent_.width / 2, extent_.height / 2, 0}, std::min(w / extent_.width, h / extent_.height)};
}

CameraPose SliceCamera::reset() const {
  const auto w = static_cast<float>(viewWidth_), h = static_cast<float>(viewHeight_);
  return {{extent_.width / 2, extent_.height / 2, 0}, w / h > 1 ? w / extent_.width : h / extent_.height};
}

Point SliceCamera::panBringingInside(Point view) const {
  return {panInside(static_cast<float>(viewWidth_), view.x), panInside(static_cast<float>(viewHeight_), view.y)};
}

}  // namespace render
