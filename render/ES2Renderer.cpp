#include "render/ES2Renderer.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "render/SliceTexture.h"

namespace render {

namespace {

// Decodes a PNG into RGBA bytes with premultiplied alpha (what the marker
// blending, one / one-minus-source-alpha, expects).
bool decodeSprite(const std::vector<char>& bytes, int& width, int& height, std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  if (image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return false;
  }
  rgba.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
  }
  return true;
}

// Client-side vertex arrays of one draw call (two floats per vertex),
// disabled again when the draw is done so no array points at a dead buffer.
class AttributeArrays {
 public:
  explicit AttributeArrays(GLuint program) : program_(program) {}
  ~AttributeArrays() {
    for (GLuint loc : enabled_) glDisableVertexAttribArray(loc);
  }
  AttributeArrays(const AttributeArrays&) = delete;
  AttributeArrays& operator=(const AttributeArrays&) = delete;
  void set(const char* name, const GLfloat* data) {
    const GLint loc = glGetAttribLocation(program_, name);
    if (loc < 0) return;
    glVertexAttribPointer(static_cast<GLuint>(loc), 2, GL_FLOAT, GL_FALSE, 0, data);
    glEnableVertexAttribArray(static_cast<GLuint>(loc));
    enabled_.push_back(static_cast<GLuint>(loc));
  }

 private:
  GLuint program_;
  std::vector<GLuint> enabled_;
};

bool hasExtension(const char* name) {
  const auto* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return all && std::strstr(all, name) != nullptr;
}

void setMatrix(GLuint program, const char* name, const Matrix4f& m) {
  glUniformMatrix4fv(glGetUniformLocation(program, name), 1, GL_FALSE, m._data);
}

const Matrix4f kProjectionSpace = Matrix4f::diagonal(1, 1, -1, 1);

bool validDirection(int d) { return d >= 0 && d <= 2; }

// Rebuilding a 16-bit sample and windowing it exactly needs at least 17
// bits of float mantissa in the fragment stage.
bool fragmentStageHasHighp() {
  GLint range[2] = {0, 0};
  GLint precision = 0;
  glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_HIGH_FLOAT, range, &precision);
  return precision >= 17;
}

bool cpuWindowRequested() {
  const char* env = std::getenv("TAVRIN_CPU_WINDOW");
  return env && std::strcmp(env, "1") == 0;
}

int clampIndex(int index, int count) { return std::clamp(index, 0, std::max(count - 1, 0)); }

// Row j of a sagittal or coronal image (height N) holds axial slice N-1-j,
// and the other way round.
int axialToRow(int index, float height) { return static_cast<int>(height) - 1 - index; }

}  // namespace

ResourceLocator bundleResourceLocator() {
  return [](const std::string& name, const std::string& type) { return platform::pathForResource(name, type); };
}

ES2Renderer::ES2Renderer(Drawable& drawable, ResourceLocator resources, RendererOptions options)
    : _drawable(&drawable), _resources(std::move(resources)), _options(options) {}

std::unique_ptr<ES2Renderer> ES2Renderer::create(Drawable& drawable, ResourceLocator resources,
                                                 RendererOptions options) {
  std::unique_ptr<ES2Renderer> r(new ES2Renderer(drawable, std::move(resources), options));
  if (!r->init()) return nullptr;
  return r;
}

bool ES2Renderer::init() {
  if (!_drawable->makeCurrent()) return false;
  if (cpuWindowRequested() || !fragmentStageHasHighp()) _options.windowOnCpu = true;
  const auto load = [this](const char* name, GLuint& program) {
    const int p = loadShaders(name);
    if (p < 0) return false;
    program = static_cast<GLuint>(p);
    return true;
  };
  if (_options.windowOnCpu) {
    if (!load("WindowedShader", _program)) return false;
    _greyProgram = _program;
  } else if (!load("Shader", _program) || !load("WholeSampleShader", _wholeProgram) ||
             !load("WindowedShader", _greyProgram)) {
    return false;
  }
  if (!load("CrossShader", _crossProgram) || !load("MarkerShader", _markerProgram)) return false;
  _windowPass = std::make_unique<WindowPass>();
  GLuint textures[2] = {0, 0};
  glGenTextures(2, textures);
  _textureID = textures[0];
  _markerTextureID = textures[1];
  // A complete texture from the start; a missing slice is not drawn at all.
  glBindTexture(GL_TEXTURE_2D, _textureID);
  const std::uint8_t zero[2] = {0, 0};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, 1, 1, 0, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, zero);
  _sliceMissing = true;
  glBindTexture(GL_TEXTURE_2D, _markerTextureID);
  loadMarkerSprite();

  _viewDirection = 0;
  _imageUVs.fill(Size{1, 1});
  _windowCenter = 2000;
  _windowWidth = 4000;
  _marker1Set = _marker2Set = false;
  setSlice(0);

  glGenFramebuffers(1, &defaultFramebuffer);
  glGenRenderbuffers(1, &colorRenderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorRenderbuffer);
  _triggerCameraReset = true;
  render();
  return true;
}

void ES2Renderer::loadMarkerSprite() {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  const auto path = _resources("MarkerPoint", "png");
  const auto bytes = path ? platform::readFile(*path) : std::nullopt;
  if (!bytes || !decodeSprite(*bytes, w, h, rgba)) {
    platform::log("Do real error checking here");
    w = h = 0;
    rgba.clear();
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.empty() ? nullptr : rgba.data());
}

ES2Renderer::~ES2Renderer() {
  if (!_drawable->makeCurrent()) return;
  if (defaultFramebuffer) glDeleteFramebuffers(1, &defaultFramebuffer);
  if (colorRenderbuffer) glDeleteRenderbuffers(1, &colorRenderbuffer);
  defaultFramebuffer = colorRenderbuffer = 0;
  if (_greyProgram == _program) _greyProgram = 0;
  for (GLuint* p : {&_program, &_wholeProgram, &_greyProgram, &_crossProgram, &_markerProgram}) {
    if (*p) glDeleteProgram(*p);
    *p = 0;
  }
  _windowPass.reset();
  const GLuint textures[2] = {_textureID, _markerTextureID};
  glDeleteTextures(2, textures);
}

// ---------------------------------------------------------------- shaders

int ES2Renderer::loadShaders(const std::string& name) {
  GLuint vertShader = 0, fragShader = 0;
  const GLuint program = glCreateProgram();
  if (!compileShader(&vertShader, GL_VERTEX_SHADER, _resources(name, "vsh"))) {
    platform::log("Failed to compile vertex shader");
    glDeleteProgram(program);
    return -1;
  }
  if (!compileShader(&fragShader, GL_FRAGMENT_SHADER, _resources(name, "fsh"))) {
    platform::log("Failed to compile fragment shader");
    glDeleteShader(vertShader);
    glDeleteProgram(program);
    return -1;
  }
  glAttachShader(program, vertShader);
  glAttachShader(program, fragShader);
  if (!linkProgram(program)) {
    platform::logf("Failed to link program: %u", program);
    if (vertShader) glDeleteShader(vertShader);
    if (fragShader) glDeleteShader(fragShader);
    if (program) glDeleteProgram(program);
    return -1;
  }
  if (vertShader) glDeleteShader(vertShader);
  if (fragShader) glDeleteShader(fragShader);
  return static_cast<int>(program);
}

bool ES2Renderer::compileShader(unsigned int* shader, unsigned int type, const std::optional<std::string>& file) {
  const auto bytes = file ? platform::readFile(*file) : std::nullopt;
  if (!bytes) {
    platform::log("Failed to load vertex shader");
    return false;
  }
  const std::string source(bytes->begin(), bytes->end());
  const GLchar* text = source.c_str();
  *shader = glCreateShader(type);
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status == 0) {
    glDeleteShader(*shader);
    *shader = 0;
    return false;
  }
  return true;
}

bool ES2Renderer::linkProgram(unsigned int program) {
  glLinkProgram(program);
  GLint status = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  return status != 0;
}

bool ES2Renderer::validateProgram(unsigned int program) {
  glValidateProgram(program);
  GLint logLength = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &logLength);
  if (logLength > 0) {
    std::vector<GLchar> log(static_cast<std::size_t>(logLength));
    glGetProgramInfoLog(program, logLength, &logLength, log.data());
    platform::logf("Program validate log:\n%s", log.data());
  }
  GLint status = 0;
  glGetProgramiv(program, GL_VALIDATE_STATUS, &status);
  return status != 0;
}

// ---------------------------------------------------------------- frame

unsigned int ES2Renderer::targetFramebuffer() const {
  const unsigned int external = _drawable->framebuffer();
  return external ? external : defaultFramebuffer;
}

bool ES2Renderer::resizeFromLayer(Drawable& drawable) {
  _drawable = &drawable;
  if (!_drawable->makeCurrent()) return false;
  int width = 0, height = 0;
  if (const unsigned int external = _drawable->framebuffer()) {
    glBindFramebuffer(GL_FRAMEBUFFER, external);
    width = _drawable->size().width;
    height = _drawable->size().height;
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
    const DrawableSize size = _drawable->size();
    // RGBA 8 bits per channel where the device offers it.
    const GLenum format = hasExtension("GL_OES_rgb8_rgba8") ? GL_RGBA8_OES : GL_RGBA4;
    glRenderbufferStorage(GL_RENDERBUFFER, format, size.width, size.height);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  }
  _backingWidth = width;
  _backingHeight = height;
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    platform::logf("Failed to make complete framebuffer object %x", glCheckFramebufferStatus(GL_FRAMEBUFFER));
    return false;
  }
  const float hw = static_cast<float>(_backingWidth / 2);
  const float hh = static_cast<float>(_backingHeight / 2);
  _matScreenTProj = Matrix4f::fromColumns({hw, 0, 0, 0}, {0, -hh, 0, 0}, {0, 0, 1, 0}, {hw, hh, 0, 1});
  _matProjTScreen = Matrix4f::fromColumns({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {-hw, hh, 0, 1});
  if (_triggerCameraReset) {
    resetCamera();
    _triggerCameraReset = false;
  }
  return true;
}

void ES2Renderer::render() {
  _drawable->makeCurrent();
  if (_shownSeries && !_sliceMissing) refreshGreys();
  glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer());
  glViewport(0, 0, _backingWidth, _backingHeight);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (_shownSeries) renderContent();
  if (!_drawable->framebuffer()) glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
  _drawable->present();
}

void ES2Renderer::renderContent() {
  const Matrix4f P = getProjTWorld();
  const Size ext = extent();
  const float a = static_cast<float>(_backingWidth) / static_cast<float>(_backingHeight);

  // 1. The slice; a missing one stays black.
  if (!_sliceMissing) drawSlice(P);

  // 2. The crosshair, in projection coordinates so its arms keep their
  // screen size at any zoom.
  {
    glUseProgram(_crossProgram);
    glLineWidth(2.0f);
    setMatrix(_crossProgram, "modelViewProj", kProjectionSpace);
    glUniform4f(glGetUniformLocation(_crossProgram, "color"), 1, 1, 0, 1);
    const Vector3f c = crossInWorld();
    const Vector4f q = P * Vector4f{c.x, c.y, c.z, 1};
    const float px = q.x, py = q.y;
    const GLfloat lines[] = {px,         py - 0.12f * a, px,         py - 0.02f * a, px,         py + 0.02f * a,
                             px,         py + 0.12f * a, px - 0.12f, py,             px - 0.02f, py,
                             px + 0.02f, py,             px + 0.12f, py};
    AttributeArrays arrays(_crossProgram);
    arrays.set("position", lines);
    glDrawArrays(GL_LINES, 0, 8);
  }

  // 3. Measuring line and marker sprites blend over the picture.
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  if (_marker1Set && _marker2Set) {
    glLineWidth(2.0f);
    glUniform4f(glGetUniformLocation(_crossProgram, "color"), 0, 0, 1, 0.2f);
    setMatrix(_crossProgram, "modelViewProj", P);
    const GLfloat line[] = {_worldPmarker1.x, _worldPmarker1.y, _worldPmarker2.x, _worldPmarker2.y};
    AttributeArrays arrays(_crossProgram);
    arrays.set("position", line);
    glDrawArrays(GL_LINES, 0, 2);
  }

  const auto drawMarker = [&](const Vector3f& m) {
    const Vector4f q = P * Vector4f{m.x, m.y, m.z, 1};
    const float qx = q.x, qy = q.y;
    const GLfloat quad[] = {qx - 0.04f, qy - 0.04f * a, qx + 0.04f, qy - 0.04f * a,
                            qx - 0.04f, qy + 0.04f * a, qx + 0.04f, qy + 0.04f * a};
    const GLfloat texCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    AttributeArrays arrays(_markerProgram);
    arrays.set("position", quad);
    arrays.set("texCoord", texCoords);
    setMatrix(_markerProgram, "modelViewProj", kProjectionSpace);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, _markerTextureID);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glUniform1i(glGetUniformLocation(_markerProgram, "marker"), 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  };

  if (_marker1Set) {
    glUseProgram(_markerProgram);
    if (!validateProgram(_markerProgram)) {
      platform::logf("Failed to validate program: %u", _markerProgram);
      return;
    }
    drawMarker(_worldPmarker1);
  }
  if (_marker2Set) {
    glUseProgram(_markerProgram);
    drawMarker(_worldPmarker2);
  }
  glDisable(GL_BLEND);
}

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
  // every new view state starts with.
  const auto vs = viewerState();
  const Window fresh{1064, 400};
  return initialWindow(_pixelFormat, _middleSliceRange, vs ? fresh : currentStoredWindow());
}

void ES2Renderer::resetWindowToInitial() { setStoredWindow(initialWindowOfShownSeries().stored); }

DragScale ES2Renderer::windowDragScale(float viewPoints) const {
  return dragScale(_pixelFormat, _middleSliceRange, viewPoints);
}

void ES2Renderer::drawSlice(const Matrix4f& projTWorld) {
  const Size ext = extent();
  // 12-bit slices are windowed as they are drawn; the others were windowed
  // into greys (refreshGreys).
  const bool twelveBits = _packing == Packing::Low12;
  const GLuint program = twelveBits ? _program : _greyProgram;
  const GLuint texture = _packing == Packing::Whole16 ? _windowPass->greyTexture() : _textureID;
  glUseProgram(program);
  const GLfloat vertices[] = {0, 0, ext.width, 0, 0, ext.height, ext.width, ext.height};
  const Size uv = imageUVs();
  const GLfloat texCoords[] = {0, 0, uv.width, 0, 0, uv.height, uv.width, uv.height};
  AttributeArrays arrays(program);
  arrays.set("position", vertices);
  arrays.set("texCoord", texCoords);
  setMatrix(program, "modelViewProj", projTWorld * worldTImage());
  if (twelveBits) setTwelveBitUniforms(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glUniform1i(glGetUniformLocation(program, "marker"), 0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void ES2Renderer::setTwelveBitUniforms(unsigned int program) {
  // The shader reads sample/255: the bounds in those units, computed in
  // float as they always were, so 12-bit series look exactly as before.
  const float half = std::max(_windowWidth * 0.5f, 0.5f);
  glUniform1f(glGetUniformLocation(program, "minColor"), (_windowCenter - half) / 255.0f);
  glUniform1f(glGetUniformLocation(program, "maxColor"), (_windowCenter + half) / 255.0f);
  glUniform1f(glGetUniformLocation(program, "inverted"), _pixelFormat.inverted ? 1.0f : 0.0f);
}

void ES2Renderer::setWholeSampleUniforms(unsigned int program) {
  const Window w = currentStoredWindow();
  glUniform1f(glGetUniformLocation(program, "minColor"), static_cast<float>(w.center - w.width / 2));
  glUniform1f(glGetUniformLocation(program, "maxColor"), static_cast<float>(w.center + w.width / 2));
  glUniform1f(glGetUniformLocation(program, "signedSamples"), _pixelFormat.isSigned ? 1.0f : 0.0f);
  glUniform1f(glGetUniformLocation(program, "inverted"), _pixelFormat.inverted ? 1.0f : 0.0f);
}

void ES2Renderer::refreshGreys() {
  if (_packing == Packing::Low12 || _greyWindow == currentStoredWindow()) return;
  if (_packing == Packing::Grey8) {
    uploadSlice(true);
    return;
  }
  const bool done = _windowPass->run(_wholeProgram, _textureID, _textureSize[0], _textureSize[1],
                                     [this] { setWholeSampleUniforms(_wholeProgram); });
  if (done) {
    _greyWindow = currentStoredWindow();
    return;
  }
  platform::log("No off-screen windowing pass on this device: slices are windowed on the CPU");
  _windowPassFailed = true;
  uploadSlice(true);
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

  _imageSizeInPixel[0] = {static_cast<float>(i(s.imageAxialSizeX())), static_cast<float>(i(s.imageAxialSizeY()))};
  _imageSizeInPixel[1] = {static_cast<float>(i(s.imageSagittalSizeX())), static_cast<float>(i(s.imageSagittalSizeY()))};
  _imageSizeInPixel[2] = {static_cast<float>(i(s.imageCoronalSizeX())), static_cast<float>(i(s.imageCoronalSizeY()))};
  _numSlices = {i(s.imageAxialSizeZ()), i(s.imageSagittalSizeZ()), i(s.imageCoronalSizeZ())};
  _pixelSizeInMM[0] = {f(s.imageAxialPixelSpacingX()), f(s.imageAxialPixelSpacingY())};
  _pixelSizeInMM[1] = {f(s.imageSagittalPixelSpacingX()), f(s.imageSagittalPixelSpacingY())};
  _pixelSizeInMM[2] = {f(s.imageCoronalPixelSpacingX()), f(s.imageCoronalPixelSpacingY())};
  // The texture extents follow from this series' sizes, not from whatever
  // slice was loaded last.
  for (int d = 0; d < 3; ++d) {
    const int w = static_cast<int>(_imageSizeInPixel[d].width), h = static_cast<int>(_imageSizeInPixel[d].height);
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
  const Size size = _imageSizeInPixel[direction];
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

  auto samples = readSlice(dir(), index);
  _sliceMissing = !samples;
  _samples = samples ? std::move(*samples) : std::vector<std::uint16_t>{};
  if (!_sliceMissing) uploadSlice(_options.windowOnCpu || _windowPassFailed);
  render();
}

void ES2Renderer::uploadSlice(bool windowOnCpu) {
  const Size size = imageSizeInPixel();
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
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

// ---------------------------------------------------------------- geometry

Size ES2Renderer::extent() const {
  const Size img = imageSizeInPixel();
  const Size px = pixelSizeInMM();
  return {img.width * px.width, img.height * px.height};
}

Matrix4f ES2Renderer::worldTImage() const {
  return Matrix4f::fromColumns({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, extent().height, 0, 1});
}

Matrix4f ES2Renderer::getProj() const {
  const float hw = static_cast<float>(_backingWidth / 2);
  const float hh = static_cast<float>(_backingHeight / 2);
  return Matrix4f::diagonal(2.0f / (2.0f * hw), 2.0f / (2.0f * hh), -0.001f, 1);
}

Matrix4f ES2Renderer::getProjInv() const {
  const float hw = static_cast<float>(_backingWidth / 2);
  const float hh = static_cast<float>(_backingHeight / 2);
  const Matrix4f a = Matrix4f::diagonal(static_cast<float>(2.0 / _backingWidth), static_cast<float>(2.0 / _backingHeight), 1, 1);
  const Matrix4f b = Matrix4f::diagonal(hw, hh, -1000, 1);
  return a * b;
}

Matrix4f ES2Renderer::getCamTWorld() const {
  const Vector3f e = eyePositionInWorld();
  return lookAt(Vector3f{e.x, e.y, 10}, Vector3f{e.x, e.y, 0}, Vector3f{0, 1, 0});
}

Matrix4f ES2Renderer::getProjTWorld() const {
  const float s = _viewScale;
  return Matrix4f::diagonal(s, s, s, 1) * getProj() * getCamTWorld();
}

Matrix4f ES2Renderer::getWorldTProj() const {
  const float s = _viewScale;
  return rigidInverse(getCamTWorld()) * getProjInv() * Matrix4f::diagonal(1 / s, 1 / s, 1 / s, 1);
}

Vector3f ES2Renderer::transformScreenToWorld(const Point& p) const {
  const Vector4f q = _matProjTScreen * Vector4f{p.x, p.y, 0, 1};
  const Vector4f w = getWorldTProj() * q;
  return {w.x, w.y, 0};
}

Point ES2Renderer::transformWorldToView(const Vector3f& v) const {
  const Vector4f s = (_matScreenTProj * getProjTWorld()) * Vector4f{v.x, v.y, v.z, 1};
  return {s.x, s.y};
}

void ES2Renderer::setEyePositionInWorld(const Vector3f& eye) {
  _eyePositionInWorld[dir()] = eye;
  const auto vs = viewerState();
  if (!vs) return;
  switch (dir()) {
    case 0:
      vs->setPanPositionAxialX(eye.x);
      vs->setPanPositionAxialY(eye.y);
      break;
    case 1:
      vs->setPanPositionSagittalX(eye.x);
      vs->setPanPositionSagittalY(eye.y);
      break;
    case 2:
      vs->setPanPositionCoronalX(eye.x);
      vs->setPanPositionCoronalY(eye.y);
      break;
    default:
      break;
  }
}

void ES2Renderer::setEyeRefPos() { _eyeRefPosInWorld = eyePositionInWorld(); }

void ES2Renderer::moveEyePositionWithOffset(const Point& offset) {
  const Vector3f v = transformDirection(_matProjTScreen, Vector3f{offset.x, offset.y, 0});
  const float s = _viewScale;
  const Vector3f delta = transformDirection(getProjInv() * Matrix4f::diagonal(1 / s, 1 / s, 1 / s, 1), v);
  setEyePositionInWorld(_eyeRefPosInWorld - delta);
}

void ES2Renderer::setEyePositionInScreen(const Point& p) { setEyePositionInWorld(transformScreenToWorld(p)); }

void ES2Renderer::setViewScale(float scale) {
  _viewScale = scale;
  if (auto vs = viewerState()) vs->setScale(scale);
}

void ES2Renderer::resetCamera() {
  const Size ext = extent();
  setEyePositionInWorld({ext.width / 2, ext.height / 2, 0});
  const float W = static_cast<float>(_backingWidth), H = static_cast<float>(_backingHeight);
  setViewScale(W / H > 1 ? W / ext.width : H / ext.height);
  render();
}

void ES2Renderer::setViewDirection(int direction) {
  if (!validDirection(direction)) return;
  _viewDirection = direction;
  const Point c = crossPosition();
  setEyeRefPos();
  const auto offsetFor = [](float L, float x) {
    const float m = 0.1f * L;
    if (x < m || x > L - m) {
      const float k = L / 2 - x;
      const float sigma = k > 0 ? 1.0f : -1.0f;
      return k - sigma * (L / 2 - m);
    }
    return 0.0f;
  };
  moveEyePositionWithOffset({offsetFor(static_cast<float>(_backingWidth), c.x),
                             offsetFor(static_cast<float>(_backingHeight), c.y)});
}

// ---------------------------------------------------------------- crosshair

Vector3f ES2Renderer::crossInWorld() const {
  int col = 0, row = 0;
  const float height = imageSizeInPixel().height;
  switch (dir()) {
    case 0:
      col = _sliceIdx[1];
      row = _sliceIdx[2];
      break;
    case 1:
      col = _sliceIdx[2];
      row = axialToRow(_sliceIdx[0], height);
      break;
    default:
      col = _sliceIdx[1];
      row = axialToRow(_sliceIdx[0], height);
      break;
  }
  const Size px = pixelSizeInMM();
  const Vector4f w = worldTImage() * Vector4f{static_cast<float>(col) * px.width, static_cast<float>(row) * px.height, 0, 1};
  return {w.x, w.y, w.z};
}

Point ES2Renderer::crossPosition() const { return transformWorldToView(crossInWorld()); }

void ES2Renderer::setCrossPosition(const Point& p) {
  const Vector3f w = transformScreenToWorld(p);
  const Vector4f q = worldTImage() * Vector4f{w.x, w.y, w.z, 1};
  const Size px = pixelSizeInMM();
  const Size img = imageSizeInPixel();
  // Truncate toward zero, then clamp to [0, size - 1]; done in float so a
  // point far outside (or a non-finite one) can't overflow the conversion.
  const auto index = [](float value, float limit) {
    float t = std::trunc(value);
    if (!(t >= 0)) t = 0;
    const float upper = static_cast<float>(std::max(static_cast<int>(limit) - 1, 0));
    if (t > upper) t = upper;
    return static_cast<int>(t);
  };
  const int col = index(q.x / px.width, img.width);
  const int row = index(q.y / px.height, img.height);
  const auto setIndex = [this](int direction, int value) {
    _sliceIdx[direction] = _shownSeries ? clampIndex(value, _numSlices[direction]) : value;
    writeSliceIndex(direction, _sliceIdx[direction]);
  };
  switch (dir()) {
    case 0:
      setIndex(1, col);
      setIndex(2, row);
      break;
    case 1:
      setIndex(2, col);
      setIndex(0, axialToRow(row, img.height));
      break;
    default:
      setIndex(1, col);
      setIndex(0, axialToRow(row, img.height));
      break;
  }
}

// ---------------------------------------------------------------- markers

void ES2Renderer::setScreenPmarker1(const Point& p) { _worldPmarker1 = transformScreenToWorld(p); }
void ES2Renderer::setScreenPmarker2(const Point& p) { _worldPmarker2 = transformScreenToWorld(p); }

float ES2Renderer::lengthBetweenMarkers() const {
  if (!_marker1Set || !_marker2Set) return 0;
  const Vector3f d = _worldPmarker2 - _worldPmarker1;
  return std::sqrt(dot(d, d));
}

}  // namespace render
