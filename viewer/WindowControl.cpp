/*
 * Passes the viewer's window/level requests through to the renderer, and keeps only the series'
 * pixel format from bind. A null series leaves a default format, which has no image window.
 * Presets, drag steps and conversions to modality units are all the renderer's.
 */
#include "viewer/WindowControl.h"

#include <algorithm>
#include <cmath>

#include "model/Series.h"
#include "render/ES2Renderer.h"

#include "render/WindowMapping.h"

namespace viewer {

void WindowControl::bind(const model::Series* series) { format_ = series ? render::pixelFormatOf(*series) : PixelFormat{}; }

void WindowControl::setStoredWindow(double center, double width) {
  renderer_.setWindowCenter(static_cast<float>(center));
  // The width is clamped in stored units before it is set; the centre is not.
  renderer_.setWindowWidth(static_cast<float>(render::clampWindowWidth(width)));
}

bool WindowControl::applyImageWindow() {
  // Without an image window, nothing changes and false tells the caller.
  if (!format_.imageWindow) return false;
  setWindow(*format_.imageWindow);
  return true;
}

ModalityWindow WindowControl::window() const { return renderer_.windowInModalityUnits(); }

void WindowControl::setWindow(const ModalityWindow& w) { renderer_.setWindowInModalityUnits(w); }

void WindowControl::applyPreset(WindowPreset preset) {
  renderer_.applyWindowPreset(preset);
}

render::DragScale WindowControl::dragSteps(double viewPoints) const {
  return renderer_.windowDragScale(static_cast<float>(viewPoints));
}

}  // namespace viewer
