/*
 * Creates an OpenGL ES 2 context on EGL's surfaceless platform and provides drawables on it, with
 * no window system involved. create() runs a fixed chain of steps: client extension check,
 * platform display, initialize, API bind, config choice, context creation and make current. It
 * reports the first failing step through *error. HeadlessDrawable either reports framebuffer 0 or,
 * when it owns one, keeps a framebuffer and colour renderbuffer on the context and reallocates
 * storage on each resize. readPixelsUpright reads back whatever framebuffer is bound and flips it
 * into top-first row order.
 */
#include "render/EglHeadless.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstring>

namespace render {

namespace {

void fail(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// True when name occurs anywhere in the extension list; a null list, which eglQueryString returns
// on failure, gives false.
bool hasExtension(const char* list, const char* name) { return list && std::strstr(list, name) != nullptr; }

}  // namespace

std::unique_ptr<HeadlessGLContext> HeadlessGLContext::create(std::string* error) {
  // Querying EGL_NO_DISPLAY returns the client extensions, which have to be checked before any
  // display exists.
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    fail(error, "EGL has no surfaceless platform");
    return nullptr;
  }
  const auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) {
    fail(error, "eglGetPlatformDisplayEXT missing");
    return nullptr;
  }
  EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) {
    fail(error, "no surfaceless EGL display");
    return nullptr;
  }
  // The display is shared process-wide and never terminated: other
  // contexts on it may still be alive.
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) {
    fail(error, "eglInitialize failed");
    return nullptr;
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    fail(error, "eglBindAPI(ES) failed");
    return nullptr;
  }
  const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                  EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Asks for at most one config; a failed call and an empty result are handled the same way.
  if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) {
    config = nullptr;  // surfaceless contexts need no config where EGL_KHR_no_config_context exists
    if (!hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
      fail(error, "no ES2 EGL config");
      return nullptr;
    }
  }
  const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
  if (context == EGL_NO_CONTEXT) {
    fail(error, "eglCreateContext failed");
    return nullptr;
  }
  std::unique_ptr<HeadlessGLContext> result(new HeadlessGLContext());
  result->display_ = display;
  result->context_ = context;
  // Returning null here destroys result, and its destructor destroys the context just created.
  if (!result->makeCurrent()) {
    fail(error, "eglMakeCurrent without surface failed");
    return nullptr;
  }
  return result;
}

HeadlessGLContext::~HeadlessGLContext() {
  // Unbinding first lets eglDestroyContext take effect at once instead of waiting until the
  // context stops being current.
  if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_) eglDestroyContext(display_, context_);
}

bool HeadlessGLContext::makeCurrent() {
  // eglGetCurrentContext is per thread, so the EGL call is skipped only when the context is
  // already current on this thread.
  if (eglGetCurrentContext() == context_) return true;
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void HeadlessGLContext::doneCurrent() {
  if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

HeadlessDrawable::HeadlessDrawable(HeadlessGLContext& context, int width, int height, bool ownFramebuffer)
    : context_(context), width_(width), height_(height), own_(ownFramebuffer) {
  if (own_) allocate();
}

HeadlessDrawable::~HeadlessDrawable() {
  // GL objects can only be deleted with their context current; if that fails they are left alone.
  // Names that are still 0 are ignored by glDelete*.
  if (own_ && context_.makeCurrent()) {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &renderbuffer_);
  }
}

void HeadlessDrawable::setSize(int width, int height) {
  width_ = width;
  height_ = height;
  if (own_) allocate();
}

// Names are generated once and reused, and each call respecifies the renderbuffer storage at the
// current size, leaving the framebuffer bound. If the context cannot be made current, nothing
// happens and framebuffer_ may stay 0.
void HeadlessDrawable::allocate() {
  if (!context_.makeCurrent()) return;
  if (!framebuffer_) glGenFramebuffers(1, &framebuffer_);
  if (!renderbuffer_) glGenRenderbuffers(1, &renderbuffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width_, height_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
}

std::vector<std::uint8_t> readPixelsUpright(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels(row * static_cast<std::size_t>(height));
  // Each row is width·4 bytes, always a multiple of 4, so this alignment adds no padding and the
  // buffer size is exact.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<std::uint8_t> line(row);
  // glReadPixels delivers the bottom row first, and swapping rows from both ends turns the image
  // upright. With height 3, rows 0 and 2 swap and row 1 stays where it is.
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::memcpy(line.data(), pixels.data() + top * row, row);
    std::memcpy(pixels.data() + top * row, pixels.data() + bottom * row, row);
    std::memcpy(pixels.data() + bottom * row, line.data(), row);
  }
  return pixels;
}

}  // namespace render
