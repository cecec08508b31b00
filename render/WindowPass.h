#pragma once
// Windows a slice of whole 16-bit samples on the GPU: one pass draws the
// window program over an off-screen grey texture of the slice texture's size,
// fragment for texel, so every sample is rebuilt and windowed exactly once.
// The picture then samples the grey texture with ordinary linear filtering,
// which a value split over two channels can't have. GL objects are made on
// first use and deleted with the pass (the owner's context must be current).
#include <functional>

namespace render {

class WindowPass {
 public:
  WindowPass() = default;
  ~WindowPass();
  WindowPass(const WindowPass&) = delete;
  WindowPass& operator=(const WindowPass&) = delete;

  // Draws `program` (attributes "position", "texCoord"; "modelViewProj" set
  // to identity; the source on texture unit 0 as "marker", nearest filtered)
  // into the grey texture; setUniforms adds the window. Leaves the pass's
  // framebuffer and viewport bound. False when the framebuffer can't be
  // completed on this device.
  bool run(unsigned int program, unsigned int sourceTexture, int width, int height,
           const std::function<void()>& setUniforms);
  unsigned int greyTexture() const { return texture_; }

 private:
  unsigned int framebuffer_ = 0;
  unsigned int texture_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace render
