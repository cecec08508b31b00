#include "viewer/WindowControl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/Series.h"
#include "render/ES2Renderer.h"

#if __has_include("render/WindowMapping.h")
#include "render/WindowMapping.h"
#define TAVRIN_RENDERER_MAPS_WINDOWS 1
#endif

namespace viewer {

double SampleFormat::storedValueOf(unsigned short sample) const {
  return isSigned ? static_cast<double>(static_cast<std::int16_t>(sample)) : static_cast<double>(sample);
}

ModalityWindow presetWindow(WindowPreset preset) {
  switch (preset) {
    case WindowPreset::SoftTissue:
      return {40, 400};
    case WindowPreset::Lung:
      return {-600, 1500};
    case WindowPreset::Bone:
      return {400, 1800};
    case WindowPreset::Brain:
      return {40, 80};
  }
  return {40, 400};
}

std::string presetName(WindowPreset preset) {
  switch (preset) {
    case WindowPreset::SoftTissue:
      return "Soft tissue";
    case WindowPreset::Lung:
      return "Lung";
    case WindowPreset::Bone:
      return "Bone";
    case WindowPreset::Brain:
      return "Brain";
  }
  return {};
}

DragSteps dragSteps(const SampleFormat& format, double viewPoints) {
  const DragSteps standard;
  if (format.isCT || format.bitsStored <= 12 || !(viewPoints > 0)) return standard;
  // The centre crosses the whole range of the stored bits in one drag.
  const double range = std::ldexp(1.0, std::min(format.bitsStored, 16));
  const double factor = range / (standard.centerPerPoint * viewPoints);
  if (!(factor > 1)) return standard;
  return {standard.centerPerPoint * factor, standard.widthPerPoint * factor};
}

void WindowControl::bind(const model::Series* series) { format_ = series ? SampleFormat::of(*series) : SampleFormat{}; }

void WindowControl::setStoredWindow(double center, double width) {
  renderer_.setWindowCenter(static_cast<float>(center));
  renderer_.setWindowWidth(static_cast<float>(width >= kMinimumWindowWidth ? width : kMinimumWindowWidth));
}

bool WindowControl::applyImageWindow() {
  if (!format_.imageWindow) return false;
  setWindow(*format_.imageWindow);
  return true;
}

#ifdef TAVRIN_RENDERER_MAPS_WINDOWS

// The renderer's mapping: one arithmetic for the picture and for the texts.

SampleFormat SampleFormat::of(const model::Series& s) {
  const render::PixelFormat p = render::pixelFormatOf(s);
  SampleFormat f;
  f.isSigned = p.isSigned;
  f.slope = p.slope;
  f.intercept = p.intercept;
  f.isCT = p.isCT;
  f.knowsRescale = s.rescaleSlope().has_value() || s.rescaleIntercept().has_value();
  f.bitsStored = s.imageBitsStored().value_or(0);
  if (p.imageWindow) f.imageWindow = ModalityWindow{p.imageWindow->center, p.imageWindow->width};
  return f;
}

ModalityWindow WindowControl::window() const {
  const render::Window w = renderer_.windowInModalityUnits();
  return {w.center, w.width};
}

void WindowControl::setWindow(const ModalityWindow& w) { renderer_.setWindowInModalityUnits({w.center, w.width}); }

void WindowControl::applyPreset(WindowPreset preset) {
  renderer_.applyWindowPreset(static_cast<render::WindowPreset>(static_cast<int>(preset)));
}

DragSteps WindowControl::dragSteps(double viewPoints) const {
  const render::DragScale d = renderer_.windowDragScale(static_cast<float>(viewPoints));
  return {d.centerPerPoint, d.widthPerPoint};
}

#else

SampleFormat SampleFormat::of(const model::Series& s) {
  SampleFormat f;
  f.isSigned = s.pixelRepresentation().value_or(0) == 1;
  const double slope = s.rescaleSlope().value_or(1);
  f.slope = std::isfinite(slope) && slope != 0 ? slope : 1;
  const double intercept = s.rescaleIntercept().value_or(0);
  f.intercept = std::isfinite(intercept) ? intercept : 0;
  f.isCT = s.seriesModality().value_or("") == "CT";
  f.knowsRescale = s.rescaleSlope().has_value() || s.rescaleIntercept().has_value();
  f.bitsStored = s.imageBitsStored().value_or(0);
  const auto c = s.imageWindowCenter(), w = s.imageWindowWidth();
  if (c && w && std::isfinite(*c) && std::isfinite(*w) && *w > 0) f.imageWindow = ModalityWindow{*c, *w};
  return f;
}

ModalityWindow WindowControl::window() const {
  return {format_.toModality(renderer_.windowCenter()), renderer_.windowWidth() * std::abs(format_.slope)};
}

void WindowControl::setWindow(const ModalityWindow& w) {
  setStoredWindow(format_.toStored(w.center), w.width / std::abs(format_.slope));
}

void WindowControl::applyPreset(WindowPreset preset) { setWindow(presetWindow(preset)); }

DragSteps WindowControl::dragSteps(double viewPoints) const { return viewer::dragSteps(format_, viewPoints); }

#endif

}  // namespace viewer
