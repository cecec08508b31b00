/*
 * Builds the headless context and drawable that EglContext wraps, reads their pixels back upright,
 * and picks single RGBA pixels out of such a buffer with bounds checks.
 */
#include "tests/support/EglContext.h"

#include <cstdlib>

namespace testsupport {

std::unique_ptr<EglContext> EglContext::create(int width, int height, bool ownFramebuffer, std::string* error) {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  std::unique_ptr<EglContext> result(new EglContext());
  result->context_ = render::HeadlessGLContext::create(error);
  if (!result->context_) return nullptr;
  result->drawable_ = std::make_unique<render::HeadlessDrawable>(*result->context_, width, height, ownFramebuffer);
  return result;
}

std::vector<std::uint8_t> EglContext::readPixels() {
  makeCurrent();
  return render::readPixelsUpright(width(), height());
}

Rgba EglContext::pixel(const std::vector<std::uint8_t>& pixels, int x, int y) const {
  const int w = drawable_->size().width;
  // A y past the bottom is not tested here; it is caught below because its index runs past the
  // buffer. The -1 channels cannot equal a real channel value.
  if (x < 0 || y < 0 || x >= w) return {-1, -1, -1, -1};
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
  // Example: width 4, x 1, y 2 gives i = (2·4+1)·4 = 36, so channels 36 to 39.
  if (i + 3 >= pixels.size()) return {-1, -1, -1, -1};
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

}  // namespace testsupport
