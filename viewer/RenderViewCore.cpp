#include "viewer/RenderViewCore.h"

#include <GLES2/gl2.h>

#include <QPainter>
#include <algorithm>

#include "model/Series.h"
#include "model/ViewerState.h"
#include "platform/Log.h"

namespace viewer {

namespace {

render::Point toPoint(GesturePoint p) { return {p.x, p.y}; }

Rect overlayFrameAt(render::Point centre) {
  const float half = RenderViewCore::kMarkerOverlaySize / 2;
  return {centre.x - half, centre.y - half, RenderViewCore::kMarkerOverlaySize, RenderViewCore::kMarkerOverlaySize};
}

}  // namespace

RenderViewCore::RenderViewCore(render::Drawable& drawable, PhotoAlbum album)
    : drawable_(&drawable), album_(std::move(album)) {}

std::unique_ptr<RenderViewCore> RenderViewCore::create(render::Drawable& drawable, render::ResourceLocator resources,
                                                       PhotoAlbum album) {
  std::unique_ptr<RenderViewCore> core(new RenderViewCore(drawable, std::move(album)));
  core->renderer_ = render::ES2Renderer::create(drawable, std::move(resources));
  if (!core->renderer_) return nullptr;
  RenderViewCore* self = core.get();
  core->recognizer_.setHandler([self](const GestureEvent& e) { self->dispatch(e); });
  // One tap until the first mode change (which sets the rule per mode).
  core->recognizer_.setNumberOfTapsRequired(1);
  return core;
}

void RenderViewCore::notify() {
  if (callbacks_.overlaysChanged) callbacks_.overlaysChanged();
}

void RenderViewCore::layoutSubviews() {
  renderer_->resizeFromLayer(*drawable_);
  drawView();
}

void RenderViewCore::drawView() { renderer_->render(); }

// ---------------------------------------------------------------- binding, mode, direction

void RenderViewCore::setShownSeries(std::shared_ptr<model::Series> series) {
  shownSeries_ = std::move(series);
  renderer_->setShownSeries(shownSeries_);
  if (!shownSeries_) {
    slider_.hidden = true;
  } else {
    slider_.hidden = false;
    updateSliderRange();
  }
  notify();
}

void RenderViewCore::clearMarkers() {
  renderer_->setMarker1Set(false);
  renderer_->setMarker2Set(false);
  marker1Image_.hidden = true;
  marker2Image_.hidden = true;
  lengthLabel_.hidden = true;
}

void RenderViewCore::setInteractionMode(int mode) {
  interactionMode_ = mode;
  clearMarkers();
  recognizer_.setNumberOfTapsRequired(mode == InteractionModeMeasurement ? 1 : 2);
  renderer_->render();
  notify();
}

void RenderViewCore::setViewDirection(int selectedSegmentIndex) {
  // No segment selected (or a value outside the three directions) is no
  // direction: nothing to switch to and nothing to store.
  if (selectedSegmentIndex < render::ViewDirectionAxial || selectedSegmentIndex > render::ViewDirectionCoronal) return;
  renderer_->setViewDirection(selectedSegmentIndex);
  if (shownSeries_) {
    if (const auto state = shownSeries_->viewerState()) state->setViewDirection(selectedSegmentIndex);
  }
  clearMarkers();
  updateSliderRange();
  renderer_->setSlice(renderer_->sliceIdx());
  notify();
}

// ---------------------------------------------------------------- slider

void RenderViewCore::updateSliderRange() {
  // The count itself, not count - 1: each index owns an equal stretch of
  // the travel, and the very end gives the count.
  slider_.maximum = static_cast<float>(renderer_->numSlices());
  slider_.value = static_cast<float>(renderer_->sliceIdx());
  notify();
}

void RenderViewCore::sliderChanged(float value) {
  slider_.value = value;
  renderer_->setSlice(static_cast<int>(value));
}

void RenderViewCore::stepSlice(int delta) {
  if (slider_.hidden || renderer_->numSlices() <= 0) return;
  const int index = std::clamp(renderer_->sliceIdx() + delta, 0, renderer_->numSlices() - 1);
  sliderChanged(static_cast<float>(index));
  notify();
}

// ---------------------------------------------------------------- markers and length label

void RenderViewCore::updateLengthLabel() {
  lengthLabel_.text = platform::format("%.1f mm", static_cast<double>(renderer_->lengthBetweenMarkers()));
  const render::Point p1 = renderer_->screenPmarker1();
  const render::Point p2 = renderer_->screenPmarker2();
  lengthLabel_.frame.x = (p1.x + p2.x) / 2;
  lengthLabel_.frame.y = (p1.y + p2.y) / 2;
  notify();
}

void RenderViewCore::updateMarkerPositions() {
  if (interactionMode_ != InteractionModeMeasurement) return;
  marker1Image_.frame = overlayFrameAt(renderer_->screenPmarker1());
  marker2Image_.frame = overlayFrameAt(renderer_->screenPmarker2());
  updateLengthLabel();
}

void RenderViewCore::hideMarkerOverlays() {
  marker1Image_.hidden = true;
  marker2Image_.hidden = true;
  notify();
}

// ---------------------------------------------------------------- gestures

bool RenderViewCore::isPointTouched(render::Point t, render::Point r) {
  return t.x - kHitBoxHalfSide <= r.x && r.x < t.x + kHitBoxHalfSide && t.y - kHitBoxHalfSide <= r.y &&
         r.y < t.y + kHitBoxHalfSide;
}

bool RenderViewCore::inSliderStrip(render::Point location) const {
  return location.y > static_cast<float>(drawable_->size().height) - kSliderStripHeight;
}

void RenderViewCore::dispatch(const GestureEvent& e) {
  switch (e.type) {
    case GestureType::Pan:
      handlePanning(e);
      return;
    case GestureType::Pinch:
      handlePinch(e);
      return;
    case GestureType::Tap:
      handleTap(e);
      return;
    case GestureType::LongPress:
      handleLongPress(e);
      return;
  }
}

void RenderViewCore::handlePanning(const GestureEvent& e) {
  const render::Point location = toPoint(e.location);
  if (inSliderStrip(location)) return;
  if (e.state == GestureState::Ended) panTarget_ = PanTargetNone;
  if (e.state == GestureState::Began) {
    const bool measuring = interactionMode_ == InteractionModeMeasurement;
    const render::Point cross = renderer_->crossPosition();
    if (isPointTouched(location, cross)) {
      panReference_ = cross;
      panTarget_ = PanTargetCrosshair;
    } else if (measuring && !renderer_->marker2Set()) {
      panTarget_ = PanTargetNone;
    } else if (measuring && isPointTouched(location, renderer_->screenPmarker1())) {
      panReference_ = {marker1Image_.frame.x + kMarkerOverlaySize / 2, marker1Image_.frame.y + kMarkerOverlaySize / 2};
      panTarget_ = PanTargetMarker1;
    } else if (measuring && isPointTouched(location, renderer_->screenPmarker2())) {
      panReference_ = renderer_->screenPmarker2();
      panTarget_ = PanTargetMarker2;
    } else if (measuring) {
      panTarget_ = PanTargetNone;
    } else if (interactionMode_ == InteractionModeWindowLevel) {
      panReference_ = {renderer_->windowWidth(), renderer_->windowCenter()};
      panTarget_ = PanTargetWindowLevel;
    } else if (interactionMode_ == InteractionModeNavigation) {
      renderer_->setEyeRefPos();
      panTarget_ = PanTargetCamera;
    } else {
      panTarget_ = PanTargetNone;
    }
  }
  const float tx = e.translation.x;
  const float ty = e.translation.y;
  const render::Point moved{panReference_.x + tx, panReference_.y + ty};
  switch (panTarget_) {
    case PanTargetCrosshair:
      renderer_->setCrossPosition(moved);
      break;
    case PanTargetCamera:
      renderer_->moveEyePositionWithOffset({tx, ty});
      break;
    case PanTargetWindowLevel:
      renderer_->setWindowCenter(panReference_.y + kWindowCenterPerPoint * ty);
      renderer_->setWindowWidth(panReference_.x + kWindowWidthPerPoint * tx);
      break;
    case PanTargetMarker1:
      renderer_->setScreenPmarker1(moved);
      marker1Image_.frame = overlayFrameAt(moved);
      updateLengthLabel();
      break;
    case PanTargetMarker2:
      renderer_->setScreenPmarker2(moved);
      marker2Image_.frame = overlayFrameAt(moved);
      updateLengthLabel();
      break;
    case PanTargetNone:
      break;
  }
  renderer_->render();
}

void RenderViewCore::handlePinch(const GestureEvent& e) {
  if (interactionMode_ != InteractionModeNavigation) return;
  if (e.state == GestureState::Began) pinchStartScale_ = renderer_->viewScale();
  renderer_->setViewScale(pinchStartScale_ * e.scale);
  renderer_->render();
}

void RenderViewCore::handleTap(const GestureEvent& e) {
  const render::Point location = toPoint(e.location);
  if (inSliderStrip(location)) return;
  if (interactionMode_ == InteractionModeMeasurement) {
    if (renderer_->marker2Set()) return;  // a third tap does nothing
    if (renderer_->marker1Set()) {
      renderer_->setMarker2Set(true);
      renderer_->setScreenPmarker2(location);
      marker2Image_.frame = overlayFrameAt(location);
      lengthLabel_.hidden = false;
      updateLengthLabel();
    } else {
      renderer_->setMarker1Set(true);
      renderer_->setScreenPmarker1(location);
      marker1Image_.frame = overlayFrameAt(location);
    }
    renderer_->render();
    notify();
  } else if (interactionMode_ == InteractionModeNavigation) {
    renderer_->resetCamera();
    renderer_->render();
  }
}

void RenderViewCore::handleLongPress(const GestureEvent& e) {
  const render::Point location = toPoint(e.location);
  if (inSliderStrip(location)) return;
  renderer_->setCrossPosition(location);
  renderer_->render();
}

// ---------------------------------------------------------------- screenshot

QImage RenderViewCore::captureGLImage() {
  renderer_->render();
  const render::DrawableSize size = drawable_->size();
  if (size.width <= 0 || size.height <= 0) return {};
  // RGBX: the colour as drawn, no alpha channel. The renderer leaves the
  // frame's framebuffer bound after render().
  QImage image(size.width, size.height, QImage::Format_RGBX8888);
  drawable_->makeCurrent();
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  return image;
}

void RenderViewCore::makeScreenShot() {
  const QImage captured = captureGLImage();
  const int width = renderer_->backingWidth();
  const int height = renderer_->backingHeight();
  QImage picture;
  if (!captured.isNull() && width > 0 && height > 0) {
    picture = QImage(width, height, QImage::Format_RGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    // Read-back rows run bottom-up: turn them upright.
    painter.drawImage(QRect(0, 0, width, height), captured.mirrored(false, true));
    if (callbacks_.paintOverlays) callbacks_.paintOverlays(painter);
  }
  const SavedPhoto saved = album_.save(picture);
  if (!saved.saved) platform::logf("could not save the screenshot: %s", saved.error.toLocal8Bit().constData());
  if (callbacks_.screenshotTaken) callbacks_.screenshotTaken(saved);

  if (flash_.timerRunning && callbacks_.flashTimer) callbacks_.flashTimer(false);
  flash_.hidden = false;
  flash_.opacity = kFlashOpacity;
  flash_.timerRunning = true;
  if (callbacks_.flashTimer) callbacks_.flashTimer(true);
  notify();
}

void RenderViewCore::updateScreenshotFlash() {
  flash_.opacity -= kFlashStep;
  if (flash_.opacity < 0) {
    flash_.hidden = true;
    flash_.timerRunning = false;
    if (callbacks_.flashTimer) callbacks_.flashTimer(false);
  }
  notify();
}

}  // namespace viewer
