#pragma once
// Headless OpenGL ES 2.0 through EGL without a window system (Mesa's
// surfaceless platform): for tests, benchmarks and the command-line front.
// Set LIBGL_ALWAYS_SOFTWARE=1 beforehand to force the software rasteriser.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/Drawable.h"

namespace render {

// An ES 2 context with no surface. Current on the creating thread after
// create(); makeCurrent() moves it to the calling thread.
class HeadlessGLContext {
 public:
  // Null (with a reason in *error) when EGL or the platform is unavailable.
  static std::unique_ptr<HeadlessGLContext> create(std::string* error = nullptr);
  ~HeadlessGLContext();
  HeadlessGLContext(const HeadlessGLContext&) = delete;
  HeadlessGLContext& operator=(const HeadlessGLContext&) = delete;

  bool makeCurrent();
  void doneCurrent();

 private:
  HeadlessGLContext() = default;
  void* display_ = nullptr;
  void* context_ = nullptr;
};

// A drawable of a chosen size on a headless context. By default it lets the
// renderer size its own colour renderbuffer (the layer case); with
// ownFramebuffer it brings an RGBA framebuffer of its own, as a widget does.
class HeadlessDrawable : public Drawable {
 public:
  HeadlessDrawable(HeadlessGLContext& context, int width, int height, bool ownFramebuffer = false);
  ~HeadlessDrawable() override;
  HeadlessDrawable(const HeadlessDrawable&) = delete;
  HeadlessDrawable& operator=(const HeadlessDrawable&) = delete;

  bool makeCurrent() override { return context_.makeCurrent(); }
  DrawableSize size() const override { return {width_, height_}; }
  void present() override { ++presentCount_; }
  unsigned int framebuffer() const override { return framebuffer_; }

  // New size; the renderer picks it up at its next resizeFromLayer().
  void setSize(int width, int height);
  int presentCount() const { return presentCount_; }

 private:
  void allocate();
  HeadlessGLContext& context_;
  int width_;
  int height_;
  bool own_;
  unsigned int framebuffer_ = 0;
  unsigned int renderbuffer_ = 0;
  int presentCount_ = 0;
};

// RGBA bytes of the bound framebuffer's rectangle (0, 0, width, height),
// turned upright: the first row is the top row.
std::vector<std::uint8_t> readPixelsUpright(int width, int height);

}  // namespace render
