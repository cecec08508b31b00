// ES2Renderer, the series half: binding a series, its slice files and
// texture uploads, and the window/level state in stored and modality units.
#include <GLES2/gl2.h>

#include <algorithm>
#include <vector>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "render/SliceTexture.h"
#include "render/StackIndex.h"

namespace render {

// ---------------------------------------------------------------- window

void ES2Renderer::setWindowCenter(float center) {
  _windowCenter = center;
  if (_shownSeries) {
    if (auto vs = viewerState()) vs->setWindowCenter(center);
  }
}

void ES2Renderer::setWindowWidth(float width) {
  _windowWidth = static_cast<float>(clampWindowWidth(width));
  if (_shownSeries) {
    if (auto vs = viewerState()) vs->setWindowWidth(_windowWidth);
  }
}

Window ES2Renderer::currentStoredWindow() const {
  return clampWidth({static_cast<double>(_windowCenter), static_cast<double>(_windowWidth)});
}

Window ES2Renderer::windowInModalityUnits() const { return windowToModality(currentStoredWindow(), _pixelFormat); }

void ES2Renderer::setStoredWindow(const Window& stored) {
  setWindowCenter(static_cast<float>(stored.center));
  setWindowWidth(static_cast<float>(stored.width));
}

void ES2Renderer::setWindowInModalityUnits(const Window& window) {
  setStoredWindow(windowToStored(window, _pixelFormat));
}

void ES2Renderer::applyWindowPreset(WindowPreset preset) { setWindowInModalityUnits(presetWindow(preset)); }

InitialWindow ES2Renderer::initialWindowOfShownSeries() const {
  // A series stored before header values were kept goes back to the window
  // every new view state starts with (the store model's default).
  const auto vs = viewerState();
  const Window fresh{1064, 400};
  return initialWindow(_pixelFormat, _middleSliceRange, vs ? fresh : currentStoredWindow());
}

void ES2Renderer::resetWindowToInitial() { setStoredWindow(initialWindowOfShownSeries().stored); }

DragScale ES2Renderer::windowDragScale(float viewPoints) const {
  return dragScale(_pixelFormat, _middleSliceRange, viewPoints);
}

// ---------------------------------------------------------------- binding

std::shared_ptr<model::ViewerState> ES2Renderer::viewerState() const {
  return _shownSeries ? _shownSeries->viewerState() : nullptr;
}

std::string ES2Renderer::imagePrefix() const {
  static const char* const kPrefixes[3] = {"a_", "s_", "c_"};
  return kPrefixes[dir()];
}

std::string ES2Renderer::sliceIdxPropertyNameForDirection(int direction) {
  switch (direction) {
    case 0:
      return "sliceIndexAxial";
    case 1:
      return "sliceIndexSagittal";
    case 2:
      return "sliceIndexCoronal";
    default:
      return "";
  }
}

void ES2Renderer::writeSliceIndex(int direction, int index) {
  const auto vs = viewerState();
  if (!vs) return;
  switch (direction) {
    case 0:
      vs->setSliceIndexAxial(index);
      break;
    case 1:
      vs->setSliceIndexSagittal(index);
      break;
    case 2:
      vs->setSliceIndexCoronal(index);
      break;
    default:
      break;
  }
}

void ES2Renderer::setShownSeries(std::shared_ptr<model::Series> series) {
  _shownSeries = std::move(series);
  if (_slabBuilder) _slabBuilder->clear();
  _samples.clear();
  _sliceMissing = true;
  if (!_shownSeries) {
    _pixelFormat = {};
    _middleSliceRange.reset();
    render();
    return;
  }
  const auto& s = *_shownSeries;
  const auto vs = s.viewerState();
  const auto i = [](const std::optional<int>& v) { return v.value_or(0); };
  const auto f = [](const std::optional<float>& v) { return v.value_or(0.0f); };
  const bool firstShown = !(vs && vs->sliceIndexAxial());

  _storedSizeInPixel[0] = {static_cast<float>(i(s.imageAxialSizeX())), static_cast<float>(i(s.imageAxialSizeY()))};
  _storedSizeInPixel[1] = {static_cast<float>(i(s.imageSagittalSizeX())), static_cast<float>(i(s.imageSagittalSizeY()))};
  _storedSizeInPixel[2] = {static_cast<float>(i(s.imageCoronalSizeX())), static_cast<float>(i(s.imageCoronalSizeY()))};
  _numSlices = {i(s.imageAxialSizeZ()), i(s.imageSagittalSizeZ()), i(s.imageCoronalSizeZ())};
  const std::array<Size, 3> storedSpacing{Size{f(s.imageAxialPixelSpacingX()), f(s.imageAxialPixelSpacingY())},
                                          Size{f(s.imageSagittalPixelSpacingX()), f(s.imageSagittalPixelSpacingY())},
                                          Size{f(s.imageCoronalPixelSpacingX()), f(s.imageCoronalPixelSpacingY())}};
  // Each reformat shown in its plane's standard orientation.
  _orientation = StackOrientation::of(s);
  _reformatAxis = model::ReformatAxis::of(s);
  for (int d = 0; d < 3; ++d) {
    const bool turned = _orientation.transform(d).transpose;
    const Size stored = _storedSizeInPixel[d], spacing = storedSpacing[d];
    _imageSizeInPixel[d] = turned ? Size{stored.height, stored.width} : stored;
    _pixelSizeInMM[d] = turned ? Size{spacing.height, spacing.width} : spacing;
  }
  // The texture extents follow from this series' sizes, not from whatever
  // slice was loaded last.
  for (int d = 0; d < 3; ++d) {
    const int w = static_cast<int>(_storedSizeInPixel[d].width), h = static_cast<int>(_storedSizeInPixel[d].height);
    _imageUVs[d] = (w > 0 && h > 0) ? Size{static_cast<float>(w) / static_cast<float>(nextPowerOfTwo(w)),
                                           static_cast<float>(h) / static_cast<float>(nextPowerOfTwo(h))}
                                    : Size{1, 1};
  }
  _pixelFormat = pixelFormatOf(s);
  _middleSliceRange = middleSliceRange();

  if (!firstShown) {
    _sliceIdx = {i(vs->sliceIndexAxial()), i(vs->sliceIndexSagittal()), i(vs->sliceIndexCoronal())};
    for (int d = 0; d < 3; ++d) _sliceIdx[d] = clampIndex(_sliceIdx[d], _numSlices[d]);
  } else {
    for (int d = 0; d < 3; ++d) _sliceIdx[d] = _numSlices[d] / 2;
    for (int d = 0; d < 3; ++d) writeSliceIndex(d, _sliceIdx[d]);
  }

  if (vs && vs->panPositionAxialX()) {
    _eyePositionInWorld[0] = {f(vs->panPositionAxialX()), f(vs->panPositionAxialY()), 0};
    _eyePositionInWorld[1] = {f(vs->panPositionSagittalX()), f(vs->panPositionSagittalY()), 0};
    _eyePositionInWorld[2] = {f(vs->panPositionCoronalX()), f(vs->panPositionCoronalY()), 0};
    _viewScale = f(vs->scale());
    // A view stored before the reformat was turned may look beside it now:
    // such a view starts from the image's centre.
    for (int d = 1; d < 3; ++d) {
      const Size image = _imageSizeInPixel[d], px = _pixelSizeInMM[d];
      const Vector3f eye = _eyePositionInWorld[d];
      const bool inside = eye.x >= 0 && eye.y >= 0 && eye.x <= image.width * px.width && eye.y <= image.height * px.height;
      if (!inside && !_orientation.transform(d).identity())
        _eyePositionInWorld[d] = {image.width * px.width / 2, image.height * px.height / 2, 0};
    }
  } else {
    for (int d = 0; d < 3; ++d) {
      _eyePositionInWorld[d] = {_imageSizeInPixel[d].width * _pixelSizeInMM[d].width / 2,
                                _imageSizeInPixel[d].height * _pixelSizeInMM[d].height / 2, 0};
    }
    _viewScale = 3.0f;
    if (vs) {
      vs->setPanPositionAxialX(_eyePositionInWorld[0].x);
      vs->setPanPositionAxialY(_eyePositionInWorld[0].y);
      vs->setPanPositionSagittalX(_eyePositionInWorld[1].x);
      vs->setPanPositionSagittalY(_eyePositionInWorld[1].y);
      vs->setPanPositionCoronalX(_eyePositionInWorld[2].x);
      vs->setPanPositionCoronalY(_eyePositionInWorld[2].y);
      vs->setScale(_viewScale);
    }
  }

  _windowCenter = vs ? f(vs->windowCenter()) : 0.0f;
  _windowWidth = vs ? static_cast<float>(clampWindowWidth(f(vs->windowWidth()))) : 1.0f;
  if (vs && firstShown) {
    const InitialWindow first = initialWindow(_pixelFormat, _middleSliceRange, currentStoredWindow());
    if (first.source != WindowSource::Stored) setStoredWindow(first.stored);
  }
  // A stored direction outside 0..2 cannot index the per-direction values:
  // it shows the axial stack.
  const int stored = vs ? i(vs->viewDirection()) : 0;
  _viewDirection = validDirection(stored) ? stored : 0;
  setSlice(_sliceIdx[dir()]);
}

std::optional<std::string> ES2Renderer::sliceFile(int direction, int index) const {
  static const char* const kPrefixes[3] = {"a_", "s_", "c_"};
  // The UID becomes part of a path: only a well-formed UID names a folder.
  const std::string uid = _shownSeries ? _shownSeries->seriesInstanceUID().value_or("") : "";
  if (!model::layout::isValidUID(uid) || !validDirection(direction)) return std::nullopt;
  return model::layout::sliceFilePath(model::layout::seriesFolderPath(uid), kPrefixes[direction], index);
}

std::optional<std::vector<std::uint16_t>> ES2Renderer::readSlice(int direction, int index) const {
  const auto path = sliceFile(direction, index);
  const auto bytes = path ? platform::readFile(*path) : std::nullopt;
  if (!bytes) return std::nullopt;
  const Size size = _storedSizeInPixel[direction];
  return sliceSamples(*bytes, static_cast<int>(size.width), static_cast<int>(size.height));
}

std::optional<SampleRange> ES2Renderer::middleSliceRange() const {
  // Only a series with header values takes its first window or its drag
  // steps from the data.
  if (!_pixelFormat.hasHeaderValues || _numSlices[0] < 1) return std::nullopt;
  const auto samples = readSlice(ViewDirectionAxial, _numSlices[0] / 2);
  return samples ? percentileRange(*samples, _pixelFormat.isSigned) : std::nullopt;
}

void ES2Renderer::setSlice(int index) {
  if (_shownSeries) index = clampIndex(index, _numSlices[dir()]);
  _sliceIdx[dir()] = index;
  writeSliceIndex(dir(), index);
  if (!_shownSeries) return;

  auto samples = shownSamples(index);
  _sliceMissing = !samples;
  _samples = samples ? std::move(*samples) : std::vector<std::uint16_t>{};
  _samplesSize = {static_cast<int>(storedImageSizeInPixel().width), static_cast<int>(storedImageSizeInPixel().height)};
  if (!_sliceMissing) uploadSlice(_options.windowOnCpu || _windowPassFailed);
  render();
}

// ---------------------------------------------------------------- thick slab

double ES2Renderer::sliceSpacingMM() const {
  if (!_shownSeries) return 0;
  const auto& s = *_shownSeries;
  const std::optional<float> spacing[3] = {s.imageAxialPixelSpacingZ(), s.imageSagittalPixelSpacingZ(),
                                           s.imageCoronalPixelSpacingZ()};
  return static_cast<double>(spacing[dir()].value_or(0.0f));
}

SlabRange ES2Renderer::shownSlabRange() const {
  const int index = sliceIdx();
  if (_slab.mode == SlabMode::Off || !_shownSeries) return {index, index};
  return slabRange(index, numSlices(), _slab.thicknessMM, sliceSpacingMM());
}

void ES2Renderer::setSlab(const SlabSettings& slab) {
  if (slab == _slab) return;
  _slab = slab;
  if (_shownSeries) setSlice(sliceIdx());
}

std::optional<std::vector<std::uint16_t>> ES2Renderer::shownSamples(int index) {
  if (_slab.mode == SlabMode::Off) return readSlice(dir(), index);
  if (!_slabBuilder) {
    _slabBuilder = std::make_unique<SlabBuilder>([this](int d, int i) { return readSlice(d, i); });
  }
  return _slabBuilder->build(dir(), shownSlabRange(), _slab.mode, _pixelFormat.isSigned);
}

void ES2Renderer::uploadSlice(bool windowOnCpu) {
  const int w = _samplesSize[0], h = _samplesSize[1];
  const Window window = currentStoredWindow();
  const auto packed = windowOnCpu ? windowSlice(_samples, w, h, window, _pixelFormat.isSigned, _pixelFormat.inverted)
                                  : packSlice(_samples, w, h);
  // A slice larger than the device's textures can't be shown: black rather
  // than a GL error or an older picture.
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (!packed || packed->textureWidth > maxSize || packed->textureHeight > maxSize) {
    _sliceMissing = true;
    return;
  }
  const GLenum format = packed->bytesPerTexel == 2 ? GL_LUMINANCE_ALPHA : GL_LUMINANCE;
  glBindTexture(GL_TEXTURE_2D, _textureID);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), packed->textureWidth, packed->textureHeight, 0, format,
               GL_UNSIGNED_BYTE, packed->texels.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  _textureSize = {packed->textureWidth, packed->textureHeight};
  _packing = packed->packing;
  // Whole samples still need their windowing pass; CPU greys are made.
  _greyWindow = _packing == Packing::Grey8 ? window : Window{-1, -1};
}

}  // namespace render
