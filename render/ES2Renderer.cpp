/*
 * Draws one slice of a series into a Drawable with OpenGL ES 2.0, then a crosshair, a measuring
 * line and marker sprites over it. create() runs init, which makes the context current and chooses
 * between windowing slices on the CPU and in shaders. The choice depends on an environment
 * variable and on the fragment stage's float precision. init also loads the programs and makes the
 * slice and marker textures, plus a framebuffer of the renderer's own. resizeFromLayer sets the
 * backing size, and render() then refreshes windowed greys, clears and draws. Screen, world and
 * image coordinates all convert through a SliceCamera built from the backing size, image extent,
 * eye and scale. The crosshair is kept as slice indices and mapped between stored and shown pixels
 * by the orientation transform.
 */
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
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "render/SliceTexture.h"
#include "render/StackIndex.h"

namespace render {

namespace {

// Decodes a PNG into RGBA bytes with premultiplied alpha (what the marker
// blending, one / one-minus-source-alpha, expects).
bool decodeSprite(const std::vector<char>& bytes, int& width, int& height, std::vector<std::uint8_t>& rgba) {
  // The simplified libpng reading interface needs a zeroed png_image with its version set before
  // begin_read.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  // Oversized sprites are rejected before the pixel buffer is allocated.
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
  // Premultiplies with rounding: a channel of 200 under alpha 128 gives (25600 + 127) / 255 = 100.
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
  // A name the linked program lacks has location -1 and is skipped, so shaders may leave an
  // attribute out.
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

// A substring search in the extension string; it needs a current context.
bool hasExtension(const char* name) {
  const auto* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return all && std::strstr(all, name) != nullptr;
}

void setMatrix(GLuint program, const char* name, const Matrix4f& m) {
  glUniformMatrix4fv(glGetUniformLocation(program, name), 1, GL_FALSE, m._data);
}

// Used as modelViewProj for geometry already given in projection coordinates, so only z is
// flipped.
const Matrix4f kProjectionSpace = Matrix4f::diagonal(1, 1, -1, 1);

// A line segment in projection coordinates.
struct Segment {
  float x0, y0, x1, y1;
};

// Draws segments as quads `width` drawable pixels wide (wide GL lines are
// optional in ES 2.0), lengthened by `extend` pixels at both ends, with the
// cross program already in use in projection space.
void drawWideSegments(GLuint program, const std::vector<Segment>& segments, float width, float extend, int backingWidth,
                      int backingHeight, const std::array<float, 4>& color) {
  // Half the backing size converts projection units (-1 to 1 across the drawable) to pixels. At
  // 800x600, a segment from (0, 0) to (0.1, 0) is 40 px long. With width 4, ny = 4 / 2 / 300,
  // which is 2 px each side.
  const float hw = static_cast<float>(backingWidth) / 2, hh = static_cast<float>(backingHeight) / 2;
  // A zero or non-finite size would divide by zero below.
  if (!(hw > 0) || !(hh > 0)) return;
  std::vector<GLfloat> triangles;
  for (const Segment& s : segments) {
    // Direction and normal in pixels, then back to projection units.
    const float dx = (s.x1 - s.x0) * hw, dy = (s.y1 - s.y0) * hh;
    const float length = std::hypot(dx, dy);
    // Zero-length segments have no direction and are skipped.
    if (!(length > 0)) continue;
    const float ux = dx / length, uy = dy / length;
    const float ex = ux * extend / hw, ey = uy * extend / hh;
    const float nx = -uy * width / 2 / hw, ny = ux * width / 2 / hh;
    const float ax = s.x0 - ex, ay = s.y0 - ey, bx = s.x1 + ex, by = s.y1 + ey;
    // Two triangles per segment, six vertices of two floats each.
    triangles.insert(triangles.end(), {ax + nx, ay + ny, ax - nx, ay - ny, bx + nx, by + ny,
                                       ax - nx, ay - ny, bx - nx, by - ny, bx + nx, by + ny});
  }
  if (triangles.empty()) return;
  glUniform4f(glGetUniformLocation(program, "color"), color[0], color[1], color[2], color[3]);
  AttributeArrays arrays(program);
  // The arrays point into the local vector, which outlives the draw call; the destructor disables
  // them afterward.
  arrays.set("position", triangles.data());
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(triangles.size() / 2));
}


// Rebuilding a 16-bit sample and windowing it exactly needs at least 17
// bits of float mantissa in the fragment stage.
bool fragmentStageHasHighp() {
  // precision is the number of mantissa bits; a fragment stage without highp reports 0 and so gets
  // CPU windowing.
  GLint range[2] = {0, 0};
  GLint precision = 0;
  glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_HIGH_FLOAT, range, &precision);
  return precision >= 17;
}

bool cpuWindowRequested() {
  // Only the exact value "1" turns CPU windowing on.
  const char* env = std::getenv("TAVRIN_CPU_WINDOW");
  return env && std::strcmp(env, "1") == 0;
}


}  // namespace

ResourceLocator bundleResourceLocator() {
  return [](const std::string& name, const std::string& type) { return platform::pathForResource(name, type); };
}

ES2Renderer::ES2Renderer(Drawable& drawable, ResourceLocator resources, RendererOptions options)
    : _drawable(&drawable), _resources(std::move(resources)), _options(options) {}

std::unique_ptr<ES2Renderer> ES2Renderer::create(Drawable& drawable, ResourceLocator resources,
                                                 RendererOptions options) {
  std::unique_ptr<ES2Renderer> r(new ES2Renderer(drawable, std::move(resources), options));
  // A renderer whose init failed is destroyed and null is returned.
  if (!r->init()) return nullptr;
  return r;
}

bool ES2Renderer::init() {
  // Every GL call below needs this context to be current.
  if (!_drawable->makeCurrent()) return false;
  if (cpuWindowRequested() || !fragmentStageHasHighp()) _options.windowOnCpu = true;
  const auto load = [this](const char* name, GLuint& program) {
    const int p = loadShaders(name);
    if (p < 0) return false;
    program = static_cast<GLuint>(p);
    return true;
  };
  // With CPU windowing, one program serves as both _program and _greyProgram; the destructor
  // checks this so it deletes the program once.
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
  // A 1x1 upload makes the texture complete before any slice arrives.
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

  // This framebuffer is used when the drawable supplies none; its renderbuffer gets storage in
  // resizeFromLayer.
  glGenFramebuffers(1, &defaultFramebuffer);
  glGenRenderbuffers(1, &colorRenderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorRenderbuffer);
  // The reset waits for resizeFromLayer, since the camera needs the backing size.
  _triggerCameraReset = true;
  render();
  return true;
}

void ES2Renderer::loadMarkerSprite() {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  const auto path = _resources("MarkerPoint", "png");
  const auto bytes = path ? platform::readFile(*path) : std::nullopt;
  // On any failure a 0x0 texture is uploaded, and the rest of init goes on.
  if (!bytes || !decodeSprite(*bytes, w, h, rgba)) {
    platform::log("Do real error checking here");
    w = h = 0;
    rgba.clear();
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.empty() ? nullptr : rgba.data());
}

ES2Renderer::~ES2Renderer() {
  // Without a current context, GL objects can't be deleted.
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
  // Returns the program name as a non-negative int, or -1 on failure. Sources are found through
  // the locator as name.vsh and name.fsh.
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
  // The shaders are deleted only after the link; the linked program keeps working.
  if (vertShader) glDeleteShader(vertShader);
  if (fragShader) glDeleteShader(fragShader);
  return static_cast<int>(program);
}

bool ES2Renderer::compileShader(unsigned int* shader, unsigned int type, const std::optional<std::string>& file) {
  // Fails when the locator found no file or the file can't be read.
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
  // Any info log is written out whether validation passed or not.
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
  // The renderer switches to the given drawable, so later frames go to it.
  _drawable = &drawable;
  if (!_drawable->makeCurrent()) return false;
  int width = 0, height = 0;
  if (const unsigned int external = _drawable->framebuffer()) {
    glBindFramebuffer(GL_FRAMEBUFFER, external);
    // With an external framebuffer the drawable's own size is used, and no storage is allocated
    // here.
    width = _drawable->size().width;
    height = _drawable->size().height;
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
    const DrawableSize size = _drawable->size();
    // RGBA 8 bits per channel where the device offers it.
    const GLenum format = hasExtension("GL_OES_rgb8_rgba8") ? GL_RGBA8_OES : GL_RGBA4;
    glRenderbufferStorage(GL_RENDERBUFFER, format, size.width, size.height);
    // The size is read back from GL rather than taken from the request.
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  }
  _backingWidth = width;
  _backingHeight = height;
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    platform::logf("Failed to make complete framebuffer object %x", glCheckFramebufferStatus(GL_FRAMEBUFFER));
    return false;
  }
  // The first successful sizing carries out the camera reset that init deferred.
  if (_triggerCameraReset) {
    resetCamera();
    _triggerCameraReset = false;
  }
  return true;
}

void ES2Renderer::render() {
  _drawable->makeCurrent();
  // Greys are refreshed before the target framebuffer is bound, because the windowing pass works
  // off-screen.
  if (_shownSeries && !_sliceMissing) refreshGreys();
  glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer());
  glViewport(0, 0, _backingWidth, _backingHeight);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (_shownSeries) renderContent();
  // Drawable::present expects the frame's colour buffer to be bound.
  if (!_drawable->framebuffer()) glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
  _drawable->present();
}

void ES2Renderer::renderContent() {
  const Matrix4f P = getProjTWorld();
  // The aspect ratio scales vertical offsets so that arms and markers keep equal pixel lengths
  // both ways. At 800x600, a = 1.333, and an arm from 0.02 to 0.12 is 0.1 * 400 = 40 px wide and
  // 0.1333 * 300 = 40 px tall.
  const float a = static_cast<float>(_backingWidth) / static_cast<float>(_backingHeight);

  // 1. The slice; a missing one stays black.
  if (!_sliceMissing) drawSlice(P);

  // 2. The crosshair, in projection coordinates so its arms keep their
  // screen size at any zoom; 2 points wide over a dark edge, so it shows on
  // bright and dark tissue alike.
  const float line = kOverlayLinePoints * _pixelsPerPoint, edge = _pixelsPerPoint;
  const std::array<float, 4> dark{0, 0, 0, 0.85f};
  glEnable(GL_BLEND);
  // Premultiplied blending, matching decodeSprite and the colours used below.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(_crossProgram);
  setMatrix(_crossProgram, "modelViewProj", kProjectionSpace);
  {
    const Vector3f c = crossInWorld();
    const Vector4f q = P * Vector4f{c.x, c.y, c.z, 1};
    const float px = q.x, py = q.y;
    const std::vector<Segment> arms = {{px, py - 0.12f * a, px, py - 0.02f * a},
                                       {px, py + 0.02f * a, px, py + 0.12f * a},
                                       {px - 0.12f, py, px - 0.02f, py},
                                       {px + 0.02f, py, px + 0.12f, py}};
    // The dark pass is wider by two edges and longer by one edge at each end, so it frames the
    // yellow drawn on top.
    drawWideSegments(_crossProgram, arms, line + 2 * edge, edge, _backingWidth, _backingHeight, dark);
    drawWideSegments(_crossProgram, arms, line, 0, _backingWidth, _backingHeight, {1, 1, 0, 1});
  }

  // 3. Measuring line and marker sprites blend over the picture.
  if (_marker1Set && _marker2Set) {
    // It lies in the slice's plane: where depth clips the slice (zoomed in
    // beyond the camera's range) it goes with it.
    const Vector4f m1 = P * Vector4f{_worldPmarker1.x, _worldPmarker1.y, 0, 1};
    const Vector4f m2 = P * Vector4f{_worldPmarker2.x, _worldPmarker2.y, 0, 1};
    const std::vector<Segment> measured = {{m1.x, m1.y, m2.x, m2.y}};
    // Both ends must lie in the clip depth range, |z| <= w; otherwise the whole line is skipped.
    if (std::abs(m1.z) <= m1.w && std::abs(m2.z) <= m2.w) {
      drawWideSegments(_crossProgram, measured, line + 2 * edge, edge, _backingWidth, _backingHeight, dark);
      drawWideSegments(_crossProgram, measured, line, 0, _backingWidth, _backingHeight, {0.35f, 0.8f, 1, 1});
    }
  }

  const auto drawMarker = [&](const Vector3f& m) {
    const Vector4f q = P * Vector4f{m.x, m.y, m.z, 1};
    const float qx = q.x, qy = q.y;
    // A quad 0.08 projection units wide, with its height scaled by the aspect ratio so the sprite
    // stays square on screen.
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
    // Validation runs only before the first marker is drawn.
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

// ---------------------------------------------------------------- slice drawing

void ES2Renderer::drawSlice(const Matrix4f& projTWorld) {
  // The extent is in millimetres, the size of the quad that worldTImage places in the world.
  const Size ext = extent();
  // 12-bit slices are windowed as they are drawn; the others were windowed
  // into greys (refreshGreys).
  const bool twelveBits = _packing == Packing::Low12;
  // 12-bit slices use _program, which windows in the shader. Whole16 slices draw the window pass's
  // grey texture, and other packings draw _textureID with the grey program.
  const GLuint program = twelveBits ? _program : _greyProgram;
  const GLuint texture = _packing == Packing::Whole16 ? _windowPass->greyTexture() : _textureID;
  glUseProgram(program);
  const GLfloat vertices[] = {0, 0, ext.width, 0, 0, ext.height, ext.width, ext.height};
  // The corners of the image as shown, in the stored slice's texture.
  const Size uv = imageUVs();
  const DisplayTransform turn = _orientation.transform(dir());
  GLfloat texCoords[8];
  const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // Each shown corner maps back to its fraction of the stored slice, scaled by imageUVs(), so the
  // texture coordinates follow the orientation's turn.
  for (int k = 0; k < 4; ++k) {
    const auto stored = turn.storedFraction(corners[k][0], corners[k][1]);
    texCoords[2 * k] = stored[0] * uv.width;
    texCoords[2 * k + 1] = stored[1] * uv.height;
  }
  AttributeArrays arrays(program);
  arrays.set("position", vertices);
  arrays.set("texCoord", texCoords);
  setMatrix(program, "modelViewProj", projTWorld * worldTImage());
  if (twelveBits) setTwelveBitUniforms(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // The slice shaders also take their sampler under the name "marker", set to texture unit 0.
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
  // The bounds are in stored sample units, center ± width/2.
  glUniform1f(glGetUniformLocation(program, "minColor"), static_cast<float>(w.center - w.width / 2));
  glUniform1f(glGetUniformLocation(program, "maxColor"), static_cast<float>(w.center + w.width / 2));
  glUniform1f(glGetUniformLocation(program, "signedSamples"), _pixelFormat.isSigned ? 1.0f : 0.0f);
  glUniform1f(glGetUniformLocation(program, "inverted"), _pixelFormat.inverted ? 1.0f : 0.0f);
}

void ES2Renderer::refreshGreys() {
  // Nothing is done for 12-bit slices, which the shader windows, or when the greys were already
  // made for the current window.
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
  // The pass isn't trusted again after a failure, and the slice is re-uploaded instead.
  _windowPassFailed = true;
  uploadSlice(true);
}

// ---------------------------------------------------------------- geometry

Size ES2Renderer::extent() const {
  // For example, 512 px at 0.7 mm gives 358.4 mm.
  const Size img = imageSizeInPixel();
  const Size px = pixelSizeInMM();
  return {img.width * px.width, img.height * px.height};
}

SliceCamera ES2Renderer::camera() const {
  // Built fresh from current state on each call, so every conversion below sees the same eye,
  // scale and size.
  return SliceCamera(_backingWidth, _backingHeight, extent(), {eyePositionInWorld(), _viewScale});
}

Matrix4f ES2Renderer::worldTImage() const { return camera().worldTImage(); }
Matrix4f ES2Renderer::getProj() const { return camera().proj(); }
Matrix4f ES2Renderer::getProjInv() const { return camera().projInv(); }
Matrix4f ES2Renderer::getCamTWorld() const { return camera().camTWorld(); }
Matrix4f ES2Renderer::getProjTWorld() const { return camera().projTWorld(); }
Matrix4f ES2Renderer::getWorldTProj() const { return camera().worldTProj(); }
Vector3f ES2Renderer::transformScreenToWorld(const Point& p) const { return camera().viewToWorld(p); }
Point ES2Renderer::transformWorldToView(const Vector3f& v) const { return camera().worldToView(v); }

void ES2Renderer::setEyePositionInWorld(const Vector3f& eye) {
  // Each view direction keeps its own eye position.
  _eyePositionInWorld[dir()] = eye;
  writeEye(dir());
}

void ES2Renderer::setEyeRefPos() { _eyeRefPosInWorld = eyePositionInWorld(); }

void ES2Renderer::moveEyePositionWithOffset(const Point& offset) {
  // The offset applies to the reference captured by setEyeRefPos, so a gesture passes its total
  // offset, not increments.
  setEyePositionInWorld(camera().eyeAfterPan(_eyeRefPosInWorld, offset));
}

void ES2Renderer::setEyePositionInScreen(const Point& p) { setEyePositionInWorld(transformScreenToWorld(p)); }

void ES2Renderer::setViewScale(float scale) {
  _viewScale = scale;
  // Any sink present is told of the new scale.
  if (const auto out = sink()) out->scaleChanged(scale);
}

void ES2Renderer::setCameraPose(const CameraPose& pose) {
  setEyePositionInWorld(pose.eye);
  setViewScale(pose.scale);
}

void ES2Renderer::resetCamera() {
  setCameraPose(camera().reset());
  render();
}

bool ES2Renderer::fitImage() {
  const auto fitted = camera().fitted();
  // False when the camera yields no fitted pose; the pose is then left unchanged.
  if (!fitted) return false;
  setCameraPose(*fitted);
  return true;
}

void ES2Renderer::setViewDirection(int direction) {
  // Images without positions have no reformats to turn to.
  if (!validDirection(direction) || (direction != ViewDirectionAxial && acquiredImagesOnly())) return;
  _viewDirection = direction;
  setEyeRefPos();
  // Pans from the new reference so the crosshair is brought into view.
  moveEyePositionWithOffset(camera().panBringingInside(crossPosition()));
}

// ---------------------------------------------------------------- crosshair

PixelIndex ES2Renderer::storedPixel(PixelIndex shown) const {
  const Size stored = storedImageSizeInPixel();
  return _orientation.transform(dir()).toStored(shown, static_cast<int>(stored.width), static_cast<int>(stored.height));
}

PixelIndex ES2Renderer::crossInStoredPixels(int direction) const {
  // The acquired stack's columns are the "s_" files, its rows the "c_"
  // files; the reformats' rows meet the acquired slices along the axis.
  const int column = _sliceIdx[1], row = _sliceIdx[2];
  const int reformatRow = _reformatAxis.resampled()
                              ? _reformatAxis.rowOfSlice(_sliceIdx[0], column, row)
                              : axialIndexOfRow(_sliceIdx[0], _storedSizeInPixel[direction].height);
  // For example, slice indices {10, 200, 150} in direction 1 give {150, reformatRow}.
  switch (direction) {
    case 0: return {column, row};
    case 1: return {row, reformatRow};
    default: return {column, reformatRow};
  }
}

Vector3f ES2Renderer::crossInWorld() const {
  const Size stored = storedImageSizeInPixel();
  const PixelIndex shown = _orientation.transform(dir()).toShown(crossInStoredPixels(dir()), static_cast<int>(stored.width),
                                                                 static_cast<int>(stored.height));
  const Size px = pixelSizeInMM();
  const Vector4f w = worldTImage() * Vector4f{static_cast<float>(shown.column) * px.width,
                                              static_cast<float>(shown.row) * px.height, 0, 1};
  return {w.x, w.y, w.z};
}

Point ES2Renderer::crossPosition() const { return transformWorldToView(crossInWorld()); }

// The inverse of crossInStoredPixels. Indices are clamped to the slice counts only while a series
// is shown.
void ES2Renderer::setSlicesFromStoredPixel(int direction, PixelIndex stored) {
  const auto setIndex = [this](int d, int value) {
    _sliceIdx[d] = _shownSeries ? clampIndex(value, _numSlices[d]) : value;
    writeSliceIndex(d, _sliceIdx[d]);
  };
  const auto sliceOfRow = [&](int column, int row) {
    return _reformatAxis.resampled() ? _reformatAxis.sliceOfRow(stored.row, column, row)
                                     : axialIndexOfRow(stored.row, _storedSizeInPixel[direction].height);
  };
  switch (direction) {
    case 0:
      setIndex(1, stored.column);
      setIndex(2, stored.row);
      break;
    case 1:
      setIndex(2, stored.column);
      setIndex(0, sliceOfRow(_sliceIdx[1], stored.column));
      break;
    default:
      setIndex(1, stored.column);
      setIndex(0, sliceOfRow(stored.column, _sliceIdx[2]));
      break;
  }
}

void ES2Renderer::setCrossPosition(const Point& p) {
  const Point q = camera().viewToImage(p);
  const Size px = pixelSizeInMM();
  const Size img = imageSizeInPixel();
  // Truncate toward zero, then clamp to [0, size - 1]; done in float so a
  // point far outside (or a non-finite one) can't overflow the conversion.
  const auto index = [](float value, float limit) {
    float t = std::trunc(value);
    // Negative and NaN values become 0, and a limit of 0 gives an upper bound of 0. For example,
    // index(-3.7, 512) gives 0 and index(600.2, 512) gives 511.
    if (!(t >= 0)) t = 0;
    const float upper = static_cast<float>(std::max(static_cast<int>(limit) - 1, 0));
    if (t > upper) t = upper;
    return static_cast<int>(t);
  };
  const PixelIndex shown{index(q.x / px.width, img.width), index(q.y / px.height, img.height)};
  setSlicesFromStoredPixel(dir(), storedPixel(shown));
}

// ---------------------------------------------------------------- markers

void ES2Renderer::setScreenPmarker1(const Point& p) { _worldPmarker1 = transformScreenToWorld(p); }
void ES2Renderer::setScreenPmarker2(const Point& p) { _worldPmarker2 = transformScreenToWorld(p); }

float ES2Renderer::lengthBetweenMarkers() const {
  // Measured in world units between the stored world positions, and 0 unless both markers are set.
  if (!_marker1Set || !_marker2Set) return 0;
  const Vector3f d = _worldPmarker2 - _worldPmarker1;
  return std::sqrt(dot(d, d));
}

}  // namespace render
