/*
 * Drives one render view: it binds a series, owns the renderer created in create(), and routes the
 * gesture recognizer's events through dispatch(). Measurement tools see each event first;
 * otherwise it goes to panning, pinching, tapping or long pressing, which move the crosshair,
 * camera, window, markers or slice. Overlay state (slider, marker images, length label, flash)
 * lives in plain fields, and every change is announced through notify() so the host can redraw it.
 * Binding a series runs learnSeries and then learnPositions, and the second reads the renderer's
 * shown stack, so the renderer must already hold the series.
 */
#include "viewer/RenderViewCore.h"

#include <GLES2/gl2.h>

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StackList.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Log.h"
#include "viewer/Cine.h"

namespace viewer {

namespace {

render::Point toPoint(GesturePoint p) { return {p.x, p.y}; }

// A square of kMarkerOverlaySize centred on the point; with a size of 40, a centre at (100, 50)
// gives the frame (80, 30, 40, 40).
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
  // A renderer that cannot be made yields no core at all, so every later member function may use
  // renderer_ without a check.
  core->renderer_ = render::ES2Renderer::create(drawable, std::move(resources));
  if (!core->renderer_) return nullptr;
  core->renderer_->setViewChangeSink(&core->viewState_);
  // The window control is built over the renderer, so it can only come after the check above.
  core->window_ = std::make_unique<WindowControl>(*core->renderer_);
  RenderViewCore* self = core.get();
  // The handler keeps the raw core pointer, not the unique_ptr, so moving the returned pointer
  // does not break it.
  core->recognizer_.setHandler([self](const GestureEvent& e) { self->dispatch(e); });
  // One tap until the first mode change (which sets the rule per mode).
  core->recognizer_.setNumberOfTapsRequired(1);
  return core;
}

void RenderViewCore::notify() {
  if (callbacks_.overlaysChanged) callbacks_.overlaysChanged();
}

void RenderViewCore::layoutSubviews() {
  // Read before the resize, while the renderer still holds the old size and camera. Only a picture
  // whose camera is exactly as fitImage left it, and whose backing size really changed, is fitted
  // again; every other layout just redraws.
  const bool refit = stillFitted();
  const int width = renderer_->backingWidth(), height = renderer_->backingHeight();
  renderer_->resizeFromLayer(*drawable_);
  if (refit && (renderer_->backingWidth() != width || renderer_->backingHeight() != height)) {
    fitImage();
    return;
  }
  drawView();
}

bool RenderViewCore::stillFitted() const {
  // Exact comparison: any pan or zoom since the last fit, however small, keeps the user's camera
  // on the next resize.
  if (!shownSeries_ || !fitted_ || fitted_->direction != renderer_->viewDirection()) return false;
  const render::Vector3f eye = renderer_->eyePositionInWorld();
  return renderer_->viewScale() == fitted_->scale && eye.x == fitted_->eye.x && eye.y == fitted_->eye.y &&
         eye.z == fitted_->eye.z;
}

void RenderViewCore::drawView() { renderer_->render(); }

// ---------------------------------------------------------------- binding, mode, direction

void RenderViewCore::setShownSeries(std::shared_ptr<model::Series> series) {
  shownSeries_ = std::move(series);
  viewState_.bind(shownSeries_);
  if (bindingHandler_) bindingHandler_();
  // Must run before the direction check below, which reads the hasReformats_ flag it sets.
  learnSeries(shownSeries_.get());
  const auto state = shownSeries_ ? shownSeries_->viewerState() : nullptr;
  // A series never shown before has no stored camera: it starts fitted.
  const bool fresh = shownSeries_ && !(state && state->view(model::Direction::Axial).panX);
  // Without reformats only the acquired stack can be shown.
  if (state && !hasReformats_ && state->viewDirection().value_or(0) != render::ViewDirectionAxial) {
    // Stored before the renderer is given the series, so a series without reformats always opens
    // on its acquired stack.
    state->setViewDirection(render::ViewDirectionAxial);
  }
  renderer_->setShownSeries(shownSeries_);
  measurements_.bind(shownSeries_);
  measurements_.setUnit(render::modalityUnit(window_->format()));
  // Needs the renderer's shown stack for the new series, so it comes after
  // renderer_->setShownSeries.
  learnPositions();
  if (!shownSeries_) {
    slider_.hidden = true;
  } else {
    slider_.hidden = false;
    updateSliderRange();
    // Only a series with no stored axial pan is fitted; a known series keeps its stored camera.
    if (fresh) fitImage();
  }
  notify();
}

void RenderViewCore::learnSeries(const model::Series* series) {
  window_->bind(series);
  pointerAt_.reset();
  acquiredPositions_.clear();
  information_ = series ? SeriesInformation::of(*series) : SeriesInformation{};
  orientation_ = series ? SeriesOrientation::of(*series) : SeriesOrientation{};
  // With no series the flag is true, so an empty view does not refuse directions; a stack with
  // fewer than 2 slices (sizeZ 1) has no reformats.
  hasReformats_ = !series || series->stack(model::Direction::Axial).sizeZ.value_or(0) >= 2;
  if (!series) return;
  for (const model::Direction d : model::kDirections)
    sliceSpacing_[std::size_t(model::indexOf(d))] = series->stack(d).spacingZ.value_or(0);
}

void RenderViewCore::learnPositions() {
  acquiredPositions_.clear();
  if (!shownSeries_) return;
  // The acquired slices lie in ascending position along the normal; records
  // from before positions were kept have the z coordinate (axial stacks).
  // A series of several stacks: the shown stack's records only.
  const int stack = renderer_->shownStack();
  std::vector<std::shared_ptr<model::Image>> images;
  for (const auto& image : shownSeries_->images())
    if (image->stackIndex().value_or(0) == stack) images.push_back(image);
  // Positions are used only if every image of the stack has one, else z only if every image has
  // that; with neither, or with acquired-only images, the list stays empty and the axial position
  // is unknown.
  const bool positions = std::all_of(images.begin(), images.end(), [](const auto& i) { return i->slicePosition(); });
  const bool zs = std::all_of(images.begin(), images.end(), [](const auto& i) { return i->zPosition(); });
  if ((!positions && !zs) || renderer_->acquiredImagesOnly()) return;
  for (const auto& image : images) {
    acquiredPositions_.push_back(positions ? *image->slicePosition() : static_cast<double>(*image->zPosition()));
  }
  // Sorted ascending so that slice index i maps to the i-th position along the normal.
  std::sort(acquiredPositions_.begin(), acquiredPositions_.end());
  if (shownSeries_->stackCount().value_or(1) > 1) {
    // Each block has its own geometry and orientation (its letters follow).
    const auto stacks = model::stacksOf(*shownSeries_);
    // Without an entry for the shown stack, the spacings and orientation from learnSeries stay in
    // force.
    if (static_cast<std::size_t>(stack) < stacks.size()) {
      const auto& entry = stacks[static_cast<std::size_t>(stack)];
      const auto& g = entry.spacings;
      // Entries 2, 5 and 8 of the entry's spacings fill the three directions' slice spacings, in
      // that order.
      sliceSpacing_ = {static_cast<float>(g[2]), static_cast<float>(g[5]), static_cast<float>(g[8])};
      const auto& o = entry.orientation;
      orientation_ = SeriesOrientation({o[0], o[1], o[2]}, {o[3], o[4], o[5]});
    }
  }
}

bool RenderViewCore::hasReformats() const {
  if (!hasReformats_) return false;
  // Reformats need the series' own flag, at least 2 acquired slices in the renderer and not an
  // acquired-images-only series.
  return !shownSeries_ || (renderer_->acquiredSliceCount() >= 2 && !renderer_->acquiredImagesOnly());
}

// ---------------------------------------------------------------- stacks

std::string RenderViewCore::stackCaption() const {
  return shownSeries_ ? model::stackCaption(*shownSeries_, renderer_->shownStack()) : std::string();
}

void RenderViewCore::showStack(int stack) {
  if (!shownSeries_ || stackCount() < 2) return;
  renderer_->setShownStack(stack);
  // Positions, markers, pointer and slider all belonged to the previous stack, so each is
  // refreshed after the renderer switches.
  learnPositions();
  clearMarkers();
  pointerAt_.reset();
  updateSliderRange();
  notify();
}

void RenderViewCore::stepStack(int delta) {
  const int count = stackCount();
  if (count < 2) return;
  // Wraps both ways, because C++'s % keeps a negative sign: with 3 stacks, stack 0 and delta -1
  // give (-1 % 3 + 3) % 3 = 2.
  showStack(((shownStack() + delta) % count + count) % count);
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
  measurements_.cancel();
  // Measurement places a marker per single tap; the other modes need a double tap, which in
  // navigation refits the image.
  recognizer_.setNumberOfTapsRequired(mode == InteractionModeMeasurement ? 1 : 2);
  renderer_->render();
  notify();
}

void RenderViewCore::setViewDirection(int selectedSegmentIndex) {
  // No segment selected (or a value outside the three directions) is no
  // direction: nothing to switch to and nothing to store.
  if (selectedSegmentIndex < render::ViewDirectionAxial || selectedSegmentIndex > render::ViewDirectionCoronal) return;
  // Without reformats only the acquired direction is accepted; a refused request changes nothing
  // and stores nothing.
  if (!hasReformats() && selectedSegmentIndex != render::ViewDirectionAxial) return;
  renderer_->setViewDirection(selectedSegmentIndex);
  if (shownSeries_) viewState_.viewDirectionChanged(selectedSegmentIndex);
  clearMarkers();
  updateSliderRange();
  // The current index is set again under the new direction, after the slider range has followed
  // its slice count.
  renderer_->setSlice(renderer_->sliceIdx());
  notify();
}

// ---------------------------------------------------------------- slider

void RenderViewCore::updateSliderRange() {
  // The count itself, not count - 1: each index owns an equal stretch of
  // the travel (the very end still gives the last slice).
  slider_.maximum = static_cast<float>(renderer_->numSlices());
  // The slider is put on the renderer's index, so it keeps the slice the renderer actually shows.
  slider_.value = static_cast<float>(renderer_->sliceIdx());
  notify();
}

void RenderViewCore::sliderChanged(float value) {
  slider_.value = value;
  // The very end of the travel is the last slice, not one past it.
  const int last = std::max(renderer_->numSlices() - 1, 0);
  // With 10 slices the travel is 0 to 10: a value of 9.7 gives slice 9, and 10 clamps to 9. With
  // no slices, last is 0.
  renderer_->setSlice(std::clamp(static_cast<int>(value), 0, last));
}

void RenderViewCore::stepSlice(int delta) {
  if (slider_.hidden || renderer_->numSlices() <= 0) return;
  // Goes through sliderChanged so the slider's value follows the step.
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
  // The label sits at the markers' midpoint: markers at (100, 200) and (300, 400) put it at (200,
  // 300).
  lengthLabel_.frame.y = (p1.y + p2.y) / 2;
  notify();
}

void RenderViewCore::updateMarkerPositions() {
  // Marker overlays exist only in measurement mode; elsewhere the camera may move without moving
  // them.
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

bool RenderViewCore::isPointTouched(render::Point t, render::Point r, float pixelsPerPoint) {
  // A box of twice the half side around t, closed on its low edges and open on its high ones,
  // scaled by the pixel ratio so it is the same size in points on dense screens.
  const float half = kHitBoxHalfSide * pixelsPerPoint;
  return t.x - half <= r.x && r.x < t.x + half && t.y - half <= r.y && r.y < t.y + half;
}

bool RenderViewCore::inSliderStrip(render::Point location) const {
  // Gestures in the bottom strip, kSliderStripHeight points high in pixels, belong to the slider
  // and are ignored by the handlers that check this.
  return location.y > static_cast<float>(drawable_->size().height) - kSliderStripHeight * pixelsPerPoint_;
}

void RenderViewCore::setPixelsPerPoint(float ratio) {
  // A zero, negative or NaN ratio falls back to 1 so later divisions by pixelsPerPoint_ stay
  // finite.
  pixelsPerPoint_ = ratio > 0 ? ratio : 1;
  recognizer_.setPixelsPerPoint(pixelsPerPoint_);
  renderer_->setPixelsPerPoint(pixelsPerPoint_);
}

void RenderViewCore::dispatch(const GestureEvent& e) {
  // An event the measurement session takes reaches none of the handlers below.
  if (routeToMeasurements(e)) return;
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
  // Each event is checked at its own location, so a drag is ignored while the finger is over the
  // slider strip.
  if (inSliderStrip(location)) return;
  // Reset before the switch: the Ended event itself moves nothing.
  if (e.state == GestureState::Ended) panTarget_ = PanTargetNone;
  if (e.state == GestureState::Began) {
    const bool measuring = interactionMode_ == InteractionModeMeasurement;
    const render::Point cross = renderer_->crossPosition();
    // The crosshair wins over markers; the chosen target then holds for the whole drag.
    if (isPointTouched(location, cross, pixelsPerPoint_)) {
      panReference_ = cross;
      panTarget_ = PanTargetCrosshair;
    } else if (measuring && !renderer_->marker2Set()) {
      panTarget_ = PanTargetNone;
    } else if (measuring && isPointTouched(location, renderer_->screenPmarker1(), pixelsPerPoint_)) {
      // The centre of marker 1's overlay frame, which overlayFrameAt centred on the marker's
      // screen point.
      panReference_ = {marker1Image_.frame.x + kMarkerOverlaySize / 2, marker1Image_.frame.y + kMarkerOverlaySize / 2};
      panTarget_ = PanTargetMarker1;
    } else if (measuring && isPointTouched(location, renderer_->screenPmarker2(), pixelsPerPoint_)) {
      panReference_ = renderer_->screenPmarker2();
      panTarget_ = PanTargetMarker2;
    } else if (measuring) {
      panTarget_ = PanTargetNone;
    } else if (interactionMode_ == InteractionModeWindowLevel) {
      // Width is kept in x and centre in y, so horizontal travel changes the width and vertical
      // travel the centre.
      panReference_ = {renderer_->windowWidth(), renderer_->windowCenter()};
      // The steps follow the width the drag starts from.
      const float viewPoints = static_cast<float>(drawable_->size().width) / pixelsPerPoint_;
      panSteps_ = window_->dragSteps(viewPoints);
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
  // The translation is the whole travel since Began, so the target is always placed from its
  // starting point, never accumulated.
  const render::Point moved{panReference_.x + tx, panReference_.y + ty};
  switch (panTarget_) {
    case PanTargetCrosshair:
      renderer_->setCrossPosition(moved);
      break;
    case PanTargetCamera:
      // The offset is applied from the eye position saved by setEyeRefPos at Began.
      renderer_->moveEyePositionWithOffset({tx, ty});
      break;
    case PanTargetWindowLevel:
      // The whole travel since the finger went down, in logical points.
      window_->setStoredWindow(panReference_.y + panSteps_.centerPerPoint * ty / pixelsPerPoint_,
                               panReference_.x + panSteps_.widthPerPoint * tx / pixelsPerPoint_);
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
  // The gesture's scale is relative to its start: a view scale of 2 at Began and a pinch scale of
  // 1.5 give 3.
  if (e.state == GestureState::Began) pinchStartScale_ = renderer_->viewScale();
  renderer_->setViewScale(pinchStartScale_ * e.scale);
  renderer_->render();
}

void RenderViewCore::handleTap(const GestureEvent& e) {
  const render::Point location = toPoint(e.location);
  if (inSliderStrip(location)) return;
  if (interactionMode_ == InteractionModeMeasurement) {
    // The first tap sets marker 1, the second sets marker 2 and shows the length; further taps
    // wait for clearMarkers.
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
    // Reached on a double tap, since navigation needs two taps.
    fitImage();
  }
}

void RenderViewCore::handleLongPress(const GestureEvent& e) {
  const render::Point location = toPoint(e.location);
  if (inSliderStrip(location)) return;
  renderer_->setCrossPosition(location);
  // The value under the finger shows while the press lasts.
  if (e.state == GestureState::Ended || e.state == GestureState::Cancelled) {
    clearPointer();
  } else {
    // Each change of the press moves the crosshair and reads the value again; ending or cancelling
    // it drops the value.
    pointAt(location);
  }
  renderer_->render();
}

// ---------------------------------------------------------------- desktop habits

void RenderViewCore::firstSlice() { stepSlice(-renderer_->numSlices()); }

// Steps by the whole count, which the clamp in stepSlice turns into the last slice; firstSlice
// does the same towards slice 0.
void RenderViewCore::lastSlice() { stepSlice(renderer_->numSlices()); }

void RenderViewCore::zoomAbout(render::Point p, float factor) {
  // The negated test also rejects a NaN factor.
  if (!shownSeries_ || !(factor > 0)) return;
  renderer_->setCameraPose(renderer_->camera().zoomedAbout(p, factor));
  // A zoom moves every screen position, so the marker overlays and label are placed again.
  updateMarkerPositions();
  renderer_->render();
  notify();
}

void RenderViewCore::zoomBy(float factor) {
  const render::DrawableSize size = drawable_->size();
  zoomAbout({size.width / 2.f, size.height / 2.f}, factor);  // the exact centre, odd sizes too
}

void RenderViewCore::fitImage() {
  if (!renderer_->fitImage()) {
    renderer_->render();
    return;
  }
  // Recorded only when the renderer fitted; stillFitted compares the camera against this record.
  fitted_ = FittedCamera{renderer_->viewDirection(), renderer_->eyePositionInWorld(), renderer_->viewScale()};
  updateMarkerPositions();
  renderer_->render();
  notify();
}

bool RenderViewCore::applyWindowPreset(WindowPreset preset) {
  // Presets are Hounsfield units: only where those are known.
  if (!shownSeries_ || !window_->format().inHounsfieldUnits()) return false;
  window_->applyPreset(preset);
  renderer_->render();
  notify();
  return true;
}

bool RenderViewCore::applyImageWindow() {
  // False when the control has no image window to apply; then nothing is redrawn.
  if (!shownSeries_ || !window_->applyImageWindow()) return false;
  renderer_->render();
  notify();
  return true;
}

// ---------------------------------------------------------------- information on the image

std::string RenderViewCore::sliceFilePath() const {
  // A series without a UID has no slice path, so pointer() reports no value.
  const std::string uid = shownSeries_ ? shownSeries_->seriesInstanceUID().value_or("") : "";
  // The layout names the folder by the UID, or by a hash of a text that is none.
  if (uid.empty()) return {};
  return model::layout::sliceFilePath(renderer_->stackFolder(), renderer_->imagePrefix().c_str(), renderer_->sliceIdx());
}

bool RenderViewCore::sliceMissing() const {
  // The renderer's own word: it also knows a slice too large for the
  // device's textures, which it shows black as well.
  return shownSeries_ && renderer_->numSlices() > 0 && renderer_->sliceMissing();
}

std::optional<double> RenderViewCore::slicePosition() const {
  const int d = renderer_->viewDirection();
  const int index = renderer_->sliceIdx();
  if (d == render::ViewDirectionAxial) {
    if (index < 0 || static_cast<std::size_t>(index) >= acquiredPositions_.size()) return std::nullopt;
    // The positions are trusted only when their count matches the renderer's slices; otherwise
    // index and position could belong to different lists.
    if (static_cast<int>(acquiredPositions_.size()) != renderer_->numSlices()) return std::nullopt;
    return acquiredPositions_[static_cast<std::size_t>(index)];
  }
  const float spacing = sliceSpacing_[static_cast<std::size_t>(d)];
  if (!(spacing > 0)) return std::nullopt;
  // A reformat's position counts from its first slice: spacing 0.5 and index 40 give 20 mm. A zero
  // or NaN spacing gives none.
  return static_cast<double>(index) * static_cast<double>(spacing);
}

OverlayContent RenderViewCore::overlay() const {
  OverlayContent content;
  if (!shownSeries_) return content;
  const int d = renderer_->viewDirection();
  OverlayInput in;
  in.series = information_;
  in.sliceIndex = renderer_->sliceIdx();
  in.sliceCount = renderer_->numSlices();
  // A gap of a volume (an image that never came) is as black as a lost file.
  in.sliceMissing = sliceMissing() || renderer_->sliceIsGap();
  in.stackCaption = stackCaption();
  in.slicePosition = slicePosition();
  // The reformats count from the stack's first slice, on this side.
  in.slicePositionFromEdge = d != render::ViewDirectionAxial;
  // Positions ascend along the normal, so slice 0 lies on the side of the negated normal; its
  // letters name that edge.
  in.firstSliceEdge = orientationLetters(-orientation_.sliceNormal(d));
  in.unit = render::modalityUnit(window_->format());
  const ModalityWindow w = window_->window();
  in.windowCenter = w.center;
  in.windowWidth = w.width;
  in.viewScale = renderer_->viewScale();
  in.pixelWidthMM = renderer_->pixelSizeInMM().width;
  in.viewWidth = static_cast<float>(renderer_->backingWidth());
  in.pointer = pointer();
  content.corners = cornerTexts(in);
  // A thick slab says so under the slice's own lines: "MIP 10 mm".
  const render::SlabRange slab = renderer_->shownSlabRange();
  // Only a slab that is on adds the line; the count is that of the slices the renderer currently
  // combines.
  if (renderer_->slab().mode != render::SlabMode::Off) {
    content.corners[BottomLeft].push_back(
        render::slabLabel(renderer_->slab().mode, slab.count(), renderer_->sliceSpacingMM()));
  }
  content.letters = orientation_.edgeLetters(d);
  content.scaleBar = scaleBar(in.viewScale, in.viewWidth);
  return content;
}

void RenderViewCore::pointAt(render::Point p) {
  pointerAt_ = p;
  // Only the measurement session's hover follows the pointer; other modes just show the value.
  if (interactionMode_ == InteractionModeMeasurement) measurements_.hover(place(), planePoint(p));
  notify();
}

void RenderViewCore::clearPointer() {
  // Nothing to clear sends no notification.
  if (!pointerAt_) return;
  pointerAt_.reset();
  notify();
}

std::optional<PointerValue> RenderViewCore::pointer() const {
  // Read afresh: the slice, the camera or the direction may have changed
  // under a pointer that stayed put.
  if (!shownSeries_ || !pointerAt_) return std::nullopt;
  const render::Vector3f w = renderer_->transformScreenToWorld(*pointerAt_);
  const render::Size image = renderer_->imageSizeInPixel();
  const render::Size pixel = renderer_->pixelSizeInMM();
  // World y grows upward while rows count down: 512 rows of 0.5 mm span 256 mm, so a world y of
  // 250 gives qy = 6 / 0.5 = row 12. A zero pixel size gives a non-finite value and no reading.
  const float qx = w.x / pixel.width, qy = (image.height * pixel.height - w.y) / pixel.height;
  const std::string path = sliceFilePath();
  if (!std::isfinite(qx) || !std::isfinite(qy) || path.empty()) return std::nullopt;
  // floor rather than truncation, so -0.5 becomes column -1 and is rejected instead of becoming
  // column 0.
  const int column = static_cast<int>(std::floor(qx)), row = static_cast<int>(std::floor(qy));
  if (column < 0 || row < 0 || column >= static_cast<int>(image.width) || row >= static_cast<int>(image.height))
    return std::nullopt;
  // The file keeps its stored layout; the picture may be turned.
  const render::PixelIndex stored = renderer_->storedPixel({column, row});
  const render::Size storedSize = renderer_->storedImageSizeInPixel();
  const auto sample = readSliceSample(path, static_cast<int>(storedSize.width), static_cast<int>(storedSize.height),
                                      stored.column, stored.row);
  if (!sample) return std::nullopt;
  const PixelFormat& f = window_->format();
  // The sample is read with the format's sign and then turned into a modality value.
  return PointerValue{column, row, render::toModality(render::storedValueOf(*sample, f.isSigned), f)};
}

// ---------------------------------------------------------------- screenshot

QImage RenderViewCore::captureGLImage() {
  // Renders first so the bound framebuffer holds the current frame before it is read back.
  renderer_->render();
  const render::DrawableSize size = drawable_->size();
  if (size.width <= 0 || size.height <= 0) return {};
  // RGBX: the colour as drawn, no alpha channel. The renderer leaves the
  // frame's framebuffer bound after render().
  QImage image(size.width, size.height, QImage::Format_RGBX8888);
  drawable_->makeCurrent();
  // RGBA rows are width times 4 bytes, always a multiple of 4, so the read rows match the QImage's
  // 32-bit rows with no padding.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  return image;
}

void RenderViewCore::makeScreenShot() {
  const QImage captured = captureGLImage();
  const int width = renderer_->backingWidth();
  const int height = renderer_->backingHeight();
  QImage picture;
  // A failed capture or a zero backing size leaves the picture null; it is still passed to the
  // album, and the result is reported the same way.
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

  // A running flash timer is stopped before a new one starts, so one screenshot's flash never runs
  // two timers.
  if (flash_.timerRunning && callbacks_.flashTimer) callbacks_.flashTimer(false);
  flash_.hidden = false;
  flash_.opacity = kFlashOpacity;
  flash_.timerRunning = true;
  if (callbacks_.flashTimer) callbacks_.flashTimer(true);
  notify();
}

void RenderViewCore::updateScreenshotFlash() {
  // Each tick lowers the opacity by kFlashStep; once it drops below 0 the flash hides and the
  // timer stops.
  flash_.opacity -= kFlashStep;
  if (flash_.opacity < 0) {
    flash_.hidden = true;
    flash_.timerRunning = false;
    if (callbacks_.flashTimer) callbacks_.flashTimer(false);
  }
  notify();
}

// ---------------------------------------------------------------- kept measurements

Place RenderViewCore::place() const { return {renderer_->viewDirection(), renderer_->sliceIdx()}; }

render::PlanePoint RenderViewCore::planePoint(render::Point p) const {
  const render::Vector3f w = renderer_->transformScreenToWorld(p);
  // The world x and y serve as the slice plane's coordinates; z is dropped.
  return {static_cast<double>(w.x), static_cast<double>(w.y)};
}

bool RenderViewCore::routeToMeasurements(const GestureEvent& e) {
  // Only with a tool chosen and a series shown, and only for pans and taps, does the session see
  // events; all others fall through to the normal handlers.
  if (interactionMode_ != InteractionModeMeasurement || !measurements_.tool() || !shownSeries_) return false;
  if (e.type != GestureType::Pan && e.type != GestureType::Tap) return false;
  const render::Point location = toPoint(e.location);
  // A handle is taken within its drawn box and a little more.
  const float scale = renderer_->viewScale();
  // The handle radius in points becomes pixels and then world units: radius 10 at a ratio of 2 and
  // a view scale of 4 gives 5.
  if (scale > 0) measurements_.setTolerance(kMeasurementHandleRadius * pixelsPerPoint_ / scale);
  bool changed = false;
  if (e.type == GestureType::Tap) {
    // Returning true still consumes the event, so a tap on the slider strip never reaches the
    // markers or the fit.
    if (inSliderStrip(location)) return true;
    changed = measurements_.tap(place(), planePoint(location));
  } else if (e.state == GestureState::Began) {
    // The drag started where the button went down.
    const render::Point start{location.x - e.translation.x, location.y - e.translation.y};
    if (inSliderStrip(start)) return true;
    changed = measurements_.beginDrag(place(), planePoint(start));
    // The Began event already carries movement, so the drag jumps at once to the current location
    // rather than losing it.
    changed = measurements_.dragTo(planePoint(location)) || changed;
  } else if (e.state == GestureState::Changed) {
    changed = measurements_.dragTo(planePoint(location));
  } else {
    // Ended, Cancelled and any other state all finish the drag where the finger is.
    changed = measurements_.endDrag(planePoint(location));
  }
  if (changed) notify();
  return true;
}

void RenderViewCore::setMeasureTool(std::optional<render::MeasurementKind> tool) {
  measurements_.setTool(tool);
  clearMarkers();
  renderer_->render();
  notify();
}

void RenderViewCore::refreshMeasurements() {
  if (measurements_.refresh()) notify();
}

bool RenderViewCore::deleteSelectedMeasurement() {
  if (!measurements_.deleteSelected()) return false;
  notify();
  return true;
}

void RenderViewCore::showMeasurement(int index) {
  const auto& all = measurements_.measurements();
  if (!shownSeries_ || index < 0 || index >= static_cast<int>(all.size())) return;
  const render::Measurement m = all[static_cast<std::size_t>(index)];
  if (m.direction != renderer_->viewDirection()) setViewDirection(m.direction);
  // If the direction switch was refused (no reformats), the slice is left alone rather than moved
  // in the wrong direction.
  if (m.direction == renderer_->viewDirection()) sliderChanged(static_cast<float>(m.slice));
  // Puts the slider on the slice the renderer now shows.
  updateSliderRange();
  measurements_.select(index);
  notify();
}

std::vector<MeasurementItem> RenderViewCore::measurementItems() const {
  std::vector<MeasurementItem> items;
  if (!shownSeries_) return items;
  const auto toScreen = [this](const render::PlanePoint& p) {
    return renderer_->transformWorldToView({static_cast<float>(p.x), static_cast<float>(p.y), 0});
  };
  const auto make = [&](const render::Measurement& m, int index) {
    MeasurementItem item;
    item.index = index;
    item.kind = m.kind;
    for (const auto& p : m.points) item.points.push_back(toScreen(p));
    // The pending measurement is passed as -1 and so is never drawn as selected.
    item.selected = index >= 0 && measurements_.selected() == index;
    if (item.selected) {
      for (const auto& p : MeasurementSession::handles(m)) item.handles.push_back(toScreen(p));
    }
    item.label = measurements_.label(m);
    // Beside the rightmost point, clear of the lines.
    render::Point at = item.points.empty() ? render::Point{} : item.points.front();
    for (const auto& p : item.points) {
      if (p.x > at.x) at = p;
    }
    item.labelAt = {at.x + 8 * pixelsPerPoint_, at.y};
    return item;
  };
  for (const int i : measurements_.shownAt(place())) {
    items.push_back(make(measurements_.measurements()[static_cast<std::size_t>(i)], i));
  }
  // A measurement still being drawn appears only on the direction and slice where it was begun.
  if (const auto& pending = measurements_.pending(); pending && Place{pending->direction, pending->slice} == place()) {
    items.push_back(make(*pending, -1));
  }
  return items;
}

// ---------------------------------------------------------------- thick slab and cine

void RenderViewCore::setSlab(const render::SlabSettings& slab) {
  renderer_->setSlab(slab);
  notify();
}

void RenderViewCore::advanceCine() {
  const int count = renderer_->numSlices();
  if (slider_.hidden || count <= 0) return;
  sliderChanged(static_cast<float>(nextCineSlice(renderer_->sliceIdx(), count)));
  // sliderChanged stored the raw value; it is replaced by the index the renderer actually took.
  slider_.value = static_cast<float>(renderer_->sliceIdx());
  notify();
}

}  // namespace viewer
