/*
 * Runs a window program once over a full-screen quad into an off-screen RGBA texture the size of
 * the slice, producing the grey texture that later drawing samples. The framebuffer and texture
 * are created on the first run and reused. Texture storage is reallocated only when the size
 * changes. Both objects are deleted in the destructor.
 */
#include "render/WindowPass.h"

#include <GLES2/gl2.h>

#include "render/Math.h"

namespace render {

// A name of zero means the object was never made, so a pass that never ran deletes nothing.
WindowPass::~WindowPass() {
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_) glDeleteTextures(1, &texture_);
}

bool WindowPass::run(unsigned int program, unsigned int sourceTexture, int width, int height,
                     const std::function<void()>& setUniforms) {
  if (!framebuffer_) glGenFramebuffers(1, &framebuffer_);
  if (!texture_) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // The filter and wrap parameters are set together with the storage because they belong to the
  // pass's own texture, which is bound at this point.
  if (width != width_ || height != height_) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    width_ = width;
    height_ = height;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;

  glViewport(0, 0, width, height);
  glDisable(GL_BLEND);
  glUseProgram(program);
  // Corners and texture coordinates are paired in triangle-strip order, so texel row 0 maps to the
  // bottom of clip space with no flip.
  static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  static const GLfloat texCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
  const GLint position = glGetAttribLocation(program, "position");
  const GLint texCoord = glGetAttribLocation(program, "texCoord");
  // Returns before any attribute array is enabled when the program lacks either attribute.
  if (position < 0 || texCoord < 0) return false;
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, quad);
  glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, texCoords);
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
  const Matrix4f identity;
  glUniformMatrix4fv(glGetUniformLocation(program, "modelViewProj"), 1, GL_FALSE, identity._data);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, sourceTexture);
  // These filter settings stay on the source texture after the pass, so each fragment keeps
  // reading exactly one source texel in later use as well.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glUniform1i(glGetUniformLocation(program, "marker"), 0);
  // setUniforms runs after glUseProgram, so the uniforms it sets go to this program.
  setUniforms();
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Disabling the arrays stops later draws from reading the client-side quad arrays.
  glDisableVertexAttribArray(static_cast<GLuint>(position));
  glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
  return true;
}

}  // namespace render
