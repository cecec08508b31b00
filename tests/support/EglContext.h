#pragma once
// A headless OpenGL ES 2.0 context (EGL, surfaceless Mesa, software
// rasteriser) with an offscreen drawable, for tests that draw and read
// pixels back. Not thread-safe: use it on the thread that made it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/EglHeadless.h"

namespace testsupport {

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
};

class EglContext {
 public:
  // Forces LIBGL_ALWAYS_SOFTWARE=1 unless already set. Null when no context
  // can be made (*error says why).
  static std::unique_ptr<EglContext> create(int width, int height, bool ownFramebuffer = false,
                                            std::string* error = nullptr);

  render::Drawable& drawable() { return *drawable_; }
  render::HeadlessDrawable& headlessDrawable() { return *drawable_; }
  render::HeadlessGLContext& context() { return *context_; }
  bool makeCurrent() { return context_->makeCurrent(); }
  void resize(int width, int height) { drawable_->setSize(width, height); }
  int width() const { return drawable_->size().width; }
  int height() const { return drawable_->size().height; }

  // The bound framebuffer's pixels, top row first (glReadPixels turned upright).
  std::vector<std::uint8_t> readPixels();
  // One pixel of a readPixels() result, x right and y down from the top left.
  Rgba pixel(const std::vector<std::uint8_t>& pixels, int x, int y) const;

 private:
  EglContext() = default;
  std::unique_ptr<render::HeadlessGLContext> context_;
  std::unique_ptr<render::HeadlessDrawable> drawable_;
};

// Whether two channels match within tolerance levels.
inline bool near(int a, int b, int tolerance = 2) { return a - b <= tolerance && b - a <= tolerance; }

}  // namespace testsupport
