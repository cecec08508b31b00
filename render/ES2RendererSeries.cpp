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
  // The centre is taken as given, with no clamp, and is reported as chosen by the user, which the
  // view state uses to tell the user's window apart from a first window.
  _windowCenter = center;
  writeWindow(true);
}

void ES2Renderer::setWindowWidth(float width) {
  // clampWindowWidth raises the width to at least 1, so a drag or a typed 0 still gives a window
  // that divides; the clamped value is what gets reported.
  _windowWidth = static_cast<float>(clampWindowWidth(width));
  writeWindow(true);
}

void ES2Renderer::writeWindow(bool chosenByUser) {
  // Nothing is reported while the bound series has no ViewerState, because sink() is null then;
  // the new window still takes effect here.
  if (const auto out = sink()) out->windowChanged(_windowCenter, _windowWidth, chosenByUser);
}

// Same result as the two public setters, but written once and reported as not chosen, so the view
// state still counts the window as the series' own.
void ES2Renderer::setFirstWindow(const Window& stored) {
  _windowCenter = static_cast<float>(stored.center);
  _windowWidth = static_cast<float>(clampWindowWidth(stored.width));
  writeWindow(false);
}

Window ES2Renderer::currentStoredWindow() const {
  // Widens to double and clamps the width again, because setShownSeries writes _windowCenter and
  // _windowWidth directly.
  return clampWidth({static_cast<double>(_windowCenter), static_cast<double>(_windowWidth)});
}

// Uses the bound series' header values; with no series bound these are the PixelFormat defaults.
Window ES2Renderer::windowInModalityUnits() const { return windowToModality(currentStoredWindow(), _pixelFormat); }

void ES2Renderer::setStoredWindow(const Window& stored) {
  // Centre first, then width, each reported on its own, so a sink sees two windowChanged calls and
  // the first still carries the old width.
  setWindowCenter(static_cast<float>(stored.center));
  setWindowWidth(static_cast<float>(stored.width));
}

void ES2Renderer::setWindowInModalityUnits(const Window& window) {
  // The modality window is mapped back through the series' header values before it is stored,
  // since the ViewerState and the shaders work in stored units.
  setStoredWindow(windowToStored(window, _pixelFormat));
}

// Presets are in modality units, so the same preset gives different stored values for series with
// different header values.
void ES2Renderer::applyWindowPreset(WindowPreset preset) { setWindowInModalityUnits(presetWindow(preset)); }

InitialWindow ES2Renderer::initialWindowOfShownSeries() const {
  // A series stored before header values were kept goes back to the window
  // every new view state starts with (the store model's default).
  const auto vs = viewerState();
  const Window fresh{model::kDefaultWindowCenter, model::kDefaultWindowWidth};
  // initialWindow takes the header values and the middle slice's range first; this fallback is the
  // store's default window when a view state exists, else the window now in use.
  return initialWindow(_pixelFormat, _middleSliceRange, vs ? fresh : currentStoredWindow());
}

// Reported as not chosen, so this undoes a window the user picked earlier.
void ES2Renderer::resetWindowToInitial() { setFirstWindow(initialWindowOfShownSeries().stored); }

DragScale ES2Renderer::windowDragScale(float viewPoints) const {
  // The scale depends on the current window's width and the drag's view length; the caller keeps
  // it for the whole drag.
  return dragScale(currentStoredWindow(), viewPoints);
}

// ---------------------------------------------------------------- binding

std::shared_ptr<model::ViewerState> ES2Renderer::viewerState() const {
  // Null both when no series is bound and when the bound series has no view state.
  return _shownSeries ? _shownSeries->viewerState() : nullptr;
}

// Also null for a custom sink set through setViewChangeSink, so no sink hears about a series
// without a ViewerState.
ViewChangeSink* ES2Renderer::sink() const { return viewerState() ? _sink : nullptr; }

std::string ES2Renderer::imagePrefix() const {
  // Indexed by dir(); setViewDirection and setShownSeries keep _viewDirection in 0..2.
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
  const auto out = sink();
  // Directions the model does not know are not reported; the index itself is not checked here.
  if (out && model::isDirectionIndex(direction)) out->sliceIndexChanged(model::directionAt(direction), index);
}

void ES2Renderer::writeEye(int direction) {
  const Vector3f eye = _eyePositionInWorld[direction];
  // Only x and y are stored; the eye's z is always 0 in the plane.
  if (const auto out = sink()) out->eyeChanged(model::directionAt(direction), eye.x, eye.y);
}

void ES2Renderer::setShownSeries(std::shared_ptr<model::Series> series) {
  // The previous series' slab cache and samples are dropped before anything reads files, and the
  // slice counts as missing until setSlice loads one.
  _shownSeries = std::move(series);
  if (_slabBuilder) _slabBuilder->clear();
  _samples.clear();
  _sliceMissing = true;
  if (!_shownSeries) {
    // With no series the header values fall back to defaults and render() draws a black frame.
    _pixelFormat = {};
    _middleSliceRange.reset();
    render();
    return;
  }
  const auto& s = *_shownSeries;
  const auto vs = s.viewerState();
  // Values the store lacks read as 0.
  const auto i = [](const std::optional<int>& v) { return v.value_or(0); };
  const auto f = [](const std::optional<float>& v) { return v.value_or(0.0f); };
  // A view state without a stored axial slice index counts as never shown: middle slices are then
  // chosen and written.
  const bool firstShown = !(vs && vs->view(model::Direction::Axial).sliceIndex);

  for (const model::Direction direction : model::kDirections) {
    const int d = model::indexOf(direction);
    const model::StackGeometry g = s.stack(direction);
    // Series-level geometry first; a listed stack replaces it in applyStackGeometry below.
    _storedSizeInPixel[d] = {static_cast<float>(i(g.sizeX)), static_cast<float>(i(g.sizeY))};
    _numSlices[d] = i(g.sizeZ);
    _storedSpacingInMM[d] = {f(g.spacingX), f(g.spacingY)};
  }
  _seriesOrientation = StackOrientation::of(s);
  _orientation = _seriesOrientation;
  // A series of several stacks shows the one its view state names, in that
  // stack's own geometry.
  _stacks = model::stacksOf(s);
  // stackCount() is 1 when the series lists no stacks, so _stack is then 0.
  _stack = clampIndex(vs ? i(vs->shownStackIndex()) : 0, stackCount());
  if (!_stacks.empty()) applyStackGeometry(_stacks[static_cast<std::size_t>(_stack)]);
  // Must follow the geometry, because shown sizes, the reformat axis and the UVs are derived from
  // the stored sizes and _stack.
  applyOrientation();
  _pixelFormat = pixelFormatOf(s);
  // Needs _pixelFormat set just before, because middleSliceRange checks hasHeaderValues and the
  // sign when reading the middle slice.
  _middleSliceRange = middleSliceRange();

  if (!firstShown) {
    // Stored indices are clamped to the current counts, as a stored index can exceed a stack's
    // slice count.
    for (int d = 0; d < 3; ++d) _sliceIdx[d] = clampIndex(i(vs->view(model::directionAt(d)).sliceIndex), _numSlices[d]);
  } else {
    // Middle slice of each stack: with 101 slices, index 50; with 0 slices, index 0.
    for (int d = 0; d < 3; ++d) _sliceIdx[d] = _numSlices[d] / 2;
    for (int d = 0; d < 3; ++d) writeSliceIndex(d, _sliceIdx[d]);
  }

  // A stored axial pan marks a stored view; without one every direction starts centred.
  if (vs && vs->view(model::Direction::Axial).panX) {
    for (int d = 0; d < 3; ++d) {
      const model::DirectionView view = vs->view(model::directionAt(d));
      _eyePositionInWorld[d] = {f(view.panX), f(view.panY), 0};
    }
    // A view state without a scale gives 0 here.
    _viewScale = f(vs->scale());
    // A view stored before the reformat was turned may look beside it now:
    // such a view starts from the image's centre.
    for (int d = 1; d < 3; ++d) {
      // With 512 × 300 shown pixels of 0.5 mm the extent is 256 × 150 mm; an eye outside it is
      // recentred at (128, 75), but only for a turned reformat.
      const Size image = _imageSizeInPixel[d], px = _pixelSizeInMM[d];
      const Vector3f eye = _eyePositionInWorld[d];
      const bool inside = eye.x >= 0 && eye.y >= 0 && eye.x <= image.width * px.width && eye.y <= image.height * px.height;
      if (!inside && !_orientation.transform(d).identity())
        _eyePositionInWorld[d] = {image.width * px.width / 2, image.height * px.height / 2, 0};
    }
  } else {
    for (int d = 0; d < 3; ++d) {
      // Each eye at its image's centre in millimetres: 512 px at 0.7 mm gives x = 179.2 / 2 =
      // 89.6.
      _eyePositionInWorld[d] = {_imageSizeInPixel[d].width * _pixelSizeInMM[d].width / 2,
                                _imageSizeInPixel[d].height * _pixelSizeInMM[d].height / 2, 0};
    }
    // A start of 3 screen pixels per millimetre.
    _viewScale = 3.0f;
    if (vs) {
      for (int d = 0; d < 3; ++d) writeEye(d);
      if (const auto out = sink()) out->scaleChanged(_viewScale);
    }
  }

  // Read without reporting; with no view state the window is 0/1 as the header states.
  _windowCenter = vs ? f(vs->windowCenter()) : 0.0f;
  _windowWidth = vs ? static_cast<float>(clampWindowWidth(f(vs->windowWidth()))) : 1.0f;
  // Until the user chooses a window the series shows its first one, also
  // when the view state was made earlier (by an import, or a release that
  // stored the defaults).
  if (vs && !vs->windowIsChosen()) {
    const InitialWindow first = initialWindow(_pixelFormat, _middleSliceRange, currentStoredWindow());
    // When initialWindow's answer came from the stored window the values read above stand and
    // nothing is written; otherwise the first window is set and reported as not chosen.
    if (first.source != WindowSource::Stored) setFirstWindow(first.stored);
  }
  // A stored direction outside 0..2 cannot index the per-direction values:
  // it shows the axial stack.
  const int stored = vs ? i(vs->viewDirection()) : 0;
  // A stack without reformats can only show its acquired slices, so it always opens axial.
  _viewDirection = validDirection(stored) && !acquiredImagesOnly() ? stored : 0;
  // Last step: setSlice clamps, loads, uploads and renders the bound series.
  setSlice(_sliceIdx[dir()]);
}

std::optional<std::string> ES2Renderer::sliceFile(int direction, int index) const {
  static const char* const kPrefixes[3] = {"a_", "s_", "c_"};
  const std::string folder = stackFolder();
  // Without a stack folder or with a bad direction there is no file, so readSlice fails and the
  // slice shows black.
  if (folder.empty() || !validDirection(direction)) return std::nullopt;
  return model::layout::sliceFilePath(folder, kPrefixes[direction], index);
}

// ---------------------------------------------------------------- stacks

std::string ES2Renderer::stackFolder() const {
  // The layout names the folder by the UID, or by a hash of a text that is none.
  const std::string uid = _shownSeries ? _shownSeries->seriesInstanceUID().value_or("") : "";
  // An empty or missing UID gives no folder at all.
  if (uid.empty()) return {};
  return model::stackFolderPath(uid, _stack);
}

bool ES2Renderer::sliceIsGap() const {
  // Gaps belong to the acquired slices, so a reformat direction never reports one.
  return !_stacks.empty() && dir() == ViewDirectionAxial && _stacks[static_cast<std::size_t>(_stack)].isGap(sliceIdx());
}

bool ES2Renderer::acquiredImagesOnly() const {
  return !_stacks.empty() && _stacks[static_cast<std::size_t>(_stack)].acquiredOnly;
}

void ES2Renderer::applyStackGeometry(const model::StackEntry& stack) {
  for (int d = 0; d < 3; ++d) {
    // Each direction owns three entries: sizes hold width, height and slice count at 3d, 3d+1,
    // 3d+2; spacings use the first two.
    const auto k = static_cast<std::size_t>(3 * d);
    _storedSizeInPixel[d] = {static_cast<float>(stack.sizes[k]), static_cast<float>(stack.sizes[k + 1])};
    _numSlices[d] = stack.sizes[k + 2];
    _storedSpacingInMM[d] = {static_cast<float>(stack.spacings[k]), static_cast<float>(stack.spacings[k + 1])};
  }
  // A block has its own orientation; a stack listed without a usable one
  // keeps the series'.
  const auto& o = stack.orientation;
  const PatientDirection row{o[0], o[1], o[2]}, column{o[3], o[4], o[5]};
  // Cross product of the row and column cosines, the slice normal: row (1,0,0) and column (0,1,0)
  // give (0,0,1) with squared length 1.
  const PatientDirection normal{row[1] * column[2] - row[2] * column[1], row[2] * column[0] - row[0] * column[2],
                                row[0] * column[1] - row[1] * column[0]};
  const double n2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
  // A squared length of 1e-6 or less means the row and column are zero or parallel, as with six
  // zeros, so the series' orientation stays.
  _orientation = n2 > 1e-6 ? StackOrientation(row, column) : _seriesOrientation;
}

void ES2Renderer::applyOrientation() {
  // Each reformat shown in its plane's standard orientation: a turned one
  // swaps its width and height, and its spacings with them.
  for (int d = 0; d < 3; ++d) {
    // A transform that transposes marks a reformat turned into its plane's standard orientation.
    const bool turned = _orientation.transform(d).transpose;
    const Size stored = _storedSizeInPixel[d], spacing = _storedSpacingInMM[d];
    // Stored 512 × 120 turned shows as 120 × 512, and the spacings swap the same way.
    _imageSizeInPixel[d] = turned ? Size{stored.height, stored.width} : stored;
    _pixelSizeInMM[d] = turned ? Size{spacing.height, spacing.width} : spacing;
  }
  // Only stack 0's reformats are resampled on the grid the import recorded.
  _reformatAxis = _shownSeries && _stack == 0 ? model::ReformatAxis::of(*_shownSeries)
                                              : model::ReformatAxis::regular(_numSlices[0]);
  // UVs depend on stored sizes only, so they must be redone after every geometry change.
  updateImageUVs();
}

void ES2Renderer::updateImageUVs() {
  // The texture extents follow from the shown stack's stored sizes, not
  // from whatever slice was loaded last.
  for (int d = 0; d < 3; ++d) {
    const int w = static_cast<int>(_storedSizeInPixel[d].width), h = static_cast<int>(_storedSizeInPixel[d].height);
    // Textures are padded to powers of two: a width of 300 uses a 512 texture, giving u = 300 /
    // 512 ≈ 0.586; an empty size uses the whole texture.
    _imageUVs[d] = (w > 0 && h > 0) ? Size{static_cast<float>(w) / static_cast<float>(nextPowerOfTwo(w)),
                                           static_cast<float>(h) / static_cast<float>(nextPowerOfTwo(h))}
                                    : Size{1, 1};
  }
}

void ES2Renderer::centreEyes() {
  for (int d = 0; d < 3; ++d)
    _eyePositionInWorld[d] = {_imageSizeInPixel[d].width * _pixelSizeInMM[d].width / 2,
                              _imageSizeInPixel[d].height * _pixelSizeInMM[d].height / 2, 0};
  // Every direction's centred eye is reported, not just the current one.
  for (int d = 0; d < 3; ++d) writeEye(d);
}

void ES2Renderer::setShownStack(int stack) {
  // Nothing to switch without a series or with fewer than two stacks.
  if (!_shownSeries || _stacks.size() < 2) return;
  stack = clampIndex(stack, stackCount());
  const model::StackEntry& from = _stacks[static_cast<std::size_t>(_stack)];
  const model::StackEntry& to = _stacks[static_cast<std::size_t>(stack)];
  // Volumes of a 4-D series share geometry, so their slices and eyes carry over unchanged.
  const bool sameGeometry =
      from.sizes == to.sizes && from.spacings == to.spacings && from.orientation == to.orientation;
  // Set before applyOrientation and setSlice, since the reformat axis and stackFolder() both read
  // _stack.
  _stack = stack;
  if (const auto out = sink()) out->shownStackChanged(stack);
  applyStackGeometry(to);
  applyOrientation();
  if (!sameGeometry) {
    // Another block: its middle slices, centred.
    for (int d = 0; d < 3; ++d) _sliceIdx[d] = _numSlices[d] / 2;
    centreEyes();
  }
  // Clamped and reported in every direction, whether or not the geometry changed.
  for (int d = 0; d < 3; ++d) {
    _sliceIdx[d] = clampIndex(_sliceIdx[d], _numSlices[d]);
    writeSliceIndex(d, _sliceIdx[d]);
  }
  // A stack without reformats forces the axial direction, and the change is reported.
  if (acquiredImagesOnly() && _viewDirection != ViewDirectionAxial) {
    _viewDirection = ViewDirectionAxial;
    if (const auto out = sink()) out->viewDirectionChanged(_viewDirection);
  }
  // Loads the current slice from the new stack's folder and renders.
  setSlice(_sliceIdx[dir()]);
}

std::optional<std::vector<std::uint16_t>> ES2Renderer::readSlice(int direction, int index) const {
  const auto path = sliceFile(direction, index);
  const auto bytes = path ? platform::readFile(*path) : std::nullopt;
  // A missing path or an unreadable file gives no samples.
  if (!bytes) return std::nullopt;
  const Size size = _storedSizeInPixel[direction];
  // Decoded at the file's stored size, not the shown one, because files keep their stored layout.
  return sliceSamples(*bytes, static_cast<int>(size.width), static_cast<int>(size.height));
}

std::optional<SampleRange> ES2Renderer::middleSliceRange() const {
  // Only a series with header values takes its first window or its drag
  // steps from the data.
  if (!_pixelFormat.hasHeaderValues || _numSlices[0] < 1) return std::nullopt;
  // The middle acquired slice: with 41 slices, file 20.
  const auto samples = readSlice(ViewDirectionAxial, _numSlices[0] / 2);
  return samples ? percentileRange(*samples, _pixelFormat.isSigned) : std::nullopt;
}

void ES2Renderer::setSlice(int index) {
  // Clamped only with a series bound; without one the index is stored as given.
  if (_shownSeries) index = clampIndex(index, _numSlices[dir()]);
  _sliceIdx[dir()] = index;
  // Reported before loading, so it is stored even when the file turns out missing.
  writeSliceIndex(dir(), index);
  if (!_shownSeries) return;

  auto samples = shownSamples(index);
  // A failed read empties _samples, so CPU windowing never reuses the previous slice.
  _sliceMissing = !samples;
  _samples = samples ? std::move(*samples) : std::vector<std::uint16_t>{};
  // The stored size of the current direction, because the samples are in the file's layout.
  _samplesSize = {static_cast<int>(storedImageSizeInPixel().width), static_cast<int>(storedImageSizeInPixel().height)};
  // The CPU path is used when forced or after the off-screen pass failed; uploadSlice can still
  // mark the slice missing.
  if (!_sliceMissing) uploadSlice(_options.windowOnCpu || _windowPassFailed);
  // Renders in every case; a missing slice draws black.
  render();
}

// ---------------------------------------------------------------- thick slab

double ES2Renderer::sliceSpacingMM() const {
  if (!_shownSeries) return 0;
  // Read from the series' stack geometry for the current direction; 0 when it is not stored.
  return static_cast<double>(_shownSeries->stack(model::directionAt(dir())).spacingZ.value_or(0.0f));
}

SlabRange ES2Renderer::shownSlabRange() const {
  const int index = sliceIdx();
  // With the slab off or no series, the range is just the current slice.
  if (_slab.mode == SlabMode::Off || !_shownSeries) return {index, index};
  return slabRange(index, numSlices(), _slab.thicknessMM, sliceSpacingMM());
}

void ES2Renderer::setSlab(const SlabSettings& slab) {
  // Unchanged settings reload nothing.
  if (slab == _slab) return;
  _slab = slab;
  // setSlice rebuilds the picture as the slab over the same slice and renders.
  if (_shownSeries) setSlice(sliceIdx());
}

std::optional<std::vector<std::uint16_t>> ES2Renderer::shownSamples(int index) {
  if (_slab.mode == SlabMode::Off) return readSlice(dir(), index);
  if (!_slabBuilder) {
    // Made on first use; it reads through readSlice, so it follows the current stack's folder.
    _slabBuilder = std::make_unique<SlabBuilder>([this](int d, int i) { return readSlice(d, i); });
  }
  // Combines the slices of shownSlabRange() in the chosen mode, reading samples as signed where
  // the header says so.
  return _slabBuilder->build(dir(), shownSlabRange(), _slab.mode, _pixelFormat.isSigned);
}

void ES2Renderer::uploadSlice(bool windowOnCpu) {
  const int w = _samplesSize[0], h = _samplesSize[1];
  const Window window = currentStoredWindow();
  // On the CPU the samples become greys at the current window; otherwise they are packed for the
  // shader or the windowing pass.
  const auto packed = windowOnCpu ? windowSlice(_samples, w, h, window, _pixelFormat.isSigned, _pixelFormat.inverted)
                                  : packSlice(_samples, w, h);
  // A slice larger than the device's textures can't be shown: black rather
  // than a GL error or an older picture.
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  // Failed packing or a texture beyond the device limit marks the slice missing and leaves the
  // texture as it was.
  if (!packed || packed->textureWidth > maxSize || packed->textureHeight > maxSize) {
    _sliceMissing = true;
    return;
  }
  // Two bytes per texel use two channels, one byte a single luminance channel.
  const GLenum format = packed->bytesPerTexel == 2 ? GL_LUMINANCE_ALPHA : GL_LUMINANCE;
  glBindTexture(GL_TEXTURE_2D, _textureID);
  // Rows of one- or two-byte texels are packed tightly, so the default 4-byte row alignment would
  // misread narrow rows.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), packed->textureWidth, packed->textureHeight, 0, format,
               GL_UNSIGNED_BYTE, packed->texels.data());
  // Clamping keeps sampling at the image's edge from wrapping onto the opposite side.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Kept for drawing, which has to know the texture's extent and how its texels were packed.
  _textureSize = {packed->textureWidth, packed->textureHeight};
  _packing = packed->packing;
  // Whole samples still need their windowing pass; CPU greys are made.
  _greyWindow = _packing == Packing::Grey8 ? window : Window{-1, -1};
}

}  // namespace render
