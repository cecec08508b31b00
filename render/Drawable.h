#pragma once
// The surface a renderer draws into, standing in for the platform's GL
// context plus its layer-backed drawable. An on-screen widget implements it
// over its own context and framebuffer; headless rendering (tests, the
// command-line front) uses HeadlessDrawable from EglHeadless.h.
namespace render {

struct DrawableSize {
  int width = 0;
  int height = 0;
};

class Drawable {
 public:
  virtual ~Drawable() = default;

  // Makes the drawable's OpenGL ES 2.0 context current on this thread.
  virtual bool makeCurrent() = 0;
  // Size in pixels; screen points equal pixels.
  virtual DrawableSize size() const = 0;
  // Shows the finished frame (called with the frame's colour buffer bound).
  virtual void present() = 0;
  // The framebuffer to draw into when the drawable brings its own (a
  // widget's). 0: the renderer draws into its own framebuffer, whose colour
  // renderbuffer it sizes to size() in resizeFromLayer().
  virtual unsigned int framebuffer() const { return 0; }
};

}  // namespace render
