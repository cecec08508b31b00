#include "viewer/WindowControl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/Series.h"
#include "render/ES2Renderer.h"

#include "render/WindowMapping.h"

namespace viewer {

double SampleFormat::storedValueOf(unsigned short sample) const {
  return isSigned ? static_cast<double>(static_cast<std::int16_t>(sample)) : static_cast<double>(sample);
}

void WindowControl::bind(const model::Series* series) { format_ = series ? SampleFormat::of(*series) : SampleFormat{}; }

void WindowControl::setStoredWindow(double center, double width) {
  renderer_.setWindowCenter(static_cast<float>(center));
  renderer_.setWindowWidth(static_cast<float>(render::clampWindowWidth(width)));
}

bool WindowControl::applyImageWindow() {
  if (!format_.imageWindow) return false;
  setWindow(*format_.imageWindow);
  return true;
}

// The renderer's mapping: one arithmetic for the picture and for the texts.

SampleFormat SampleFormat::of(const model::Series& s) {
  const render::PixelFormat p = render::pixelFormatOf(s);
  SampleFormat f;
  f.isSigned = p.isSigned;
  f.slope = p.slope;
  f.intercept = p.intercept;
  f.isCT = p.isCT;
  f.knowsRescale = p.unitsKnown;
  f.bitsStored = s.imageBitsStored().value_or(0);
  f.imageWindow = p.imageWindow;
  return f;
}

ModalityWindow WindowControl::window() const { return renderer_.windowInModalityUnits(); }

void WindowControl::setWindow(const ModalityWindow& w) { renderer_.setWindowInModalityUnits(w); }

void WindowControl::applyPreset(WindowPreset preset) {
  renderer_.applyWindowPreset(preset);
}

DragSteps WindowControl::dragSteps(double viewPoints) const {
  const render::DragScale d = renderer_.windowDragScale(static_cast<float>(viewPoints));
  return {d.centerPerPoint, d.widthPerPoint};
}

}  // namespace viewer
