// Slice paging: what one slice change costs (file read, packing, texture
// upload and one 1024 × 768 frame, finished with glFinish) for a 512 × 512
// and a 512 × 157 stack, with 12-bit samples (hardware-filtered packing) and
// with 16-bit samples (whole samples, interpolated in the shader); and what
// a window change costs (a uniform update and a frame; on the CPU-windowed
// path one 8-bit re-window and upload and a frame). Both paths are measured.
// The peer, measured interleaved on the same context so both see the same
// machine load, is the rasteriser's own cost of a full-window quad sampling
// a 512 × 512 luminance-alpha texture (the floor of any frame that shows a
// slice).
#include <GLES2/gl2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "render/EglHeadless.h"
#include "bench/render/BenchStart.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlices = 64;
constexpr int kRounds = 4;  // passes over the stack

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double msOf(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A series whose axial stack has the given slice size (written as files),
// samples below 4096 or over the whole 16-bit range.
std::shared_ptr<model::Series> makeStack(const std::string& uid, int width, int height, bool sixteenBits) {
  auto s = model::Series::create();
  s->setSeriesInstanceUID(uid);
  s->setImageAxialSizeX(width), s->setImageAxialSizeY(height), s->setImageAxialSizeZ(kSlices);
  s->setImageAxialPixelSpacingX(0.7f), s->setImageAxialPixelSpacingY(0.7f), s->setImageAxialPixelSpacingZ(1.5f);
  s->setViewerState(model::ViewerState::create(nullptr));
  const std::string folder = model::layout::seriesFolderPath(uid);
  platform::createDirectory(folder);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height);
  for (int i = 0; i < kSlices; ++i) {
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        const int v = r * 7 + c * 3 + i * 11;
        samples[r * width + c] = static_cast<std::uint16_t>(sixteenBits ? (v * 61) % 65536 : v % 4096);
      }
    platform::writeFileAtomically(model::layout::sliceFilePath(folder, "a_", i), samples.data(), samples.size() * 2);
  }
  return s;
}

// The peer: one full-window textured quad with a trivial shader.
class TexturedQuad {
 public:
  TexturedQuad() {
    const char* vs = "attribute vec2 p; varying vec2 t; void main() { t = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }";
    const char* fs = "precision mediump float; uniform sampler2D s; varying vec2 t;"
                     "void main() { gl_FragColor = texture2D(s, t); }";
    const auto compile = [](GLenum type, const char* src) {
      const GLuint s = glCreateShader(type);
      glShaderSource(s, 1, &src, nullptr);
      glCompileShader(s);
      return s;
    };
    program_ = glCreateProgram();
    vs_ = compile(GL_VERTEX_SHADER, vs);
    fs_ = compile(GL_FRAGMENT_SHADER, fs);
    glAttachShader(program_, vs_);
    glAttachShader(program_, fs_);
    glLinkProgram(program_);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    std::vector<std::uint8_t> texels(512 * 512 * 2);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, 512, 512, 0, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  ~TexturedQuad() {
    glDeleteTextures(1, &texture_);
    glDeleteProgram(program_);
    glDeleteShader(vs_);
    glDeleteShader(fs_);
  }
  void draw(int width, int height) {
    static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glUniform1i(glGetUniformLocation(program_, "s"), 0);
    const GLuint loc = static_cast<GLuint>(glGetAttribLocation(program_, "p"));
    glVertexAttribPointer(loc, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(loc);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(loc);
    glFinish();
  }

 private:
  GLuint program_ = 0, vs_ = 0, fs_ = 0, texture_ = 0;
};

struct Figures {
  double change, frame, peer, window;
};

Figures measure(render::ES2Renderer& r, TexturedQuad& peer, const std::shared_ptr<model::Series>& series) {
  r.setShownSeries(series);
  r.resetCamera();
  glFinish();
  std::vector<double> change, frame, quad;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSlices; ++i) {
      change.push_back(msOf([&] {
        r.setSlice(i);
        glFinish();
      }));
      frame.push_back(msOf([&] {
        r.render();
        glFinish();
      }));
      quad.push_back(msOf([&] { peer.draw(r.backingWidth(), r.backingHeight()); }));
    }
  }
  std::vector<double> window;
  for (int k = 0; k < kSlices; ++k) {
    window.push_back(msOf([&] {
      r.setWindowCenter(static_cast<float>(1000 + 7 * k));
      r.render();
      glFinish();
    }));
  }
  return {median(change), median(frame), median(quad), median(window)};
}

}  // namespace

int main() {
  const auto gl = bench::startRenderBench("render");
  if (!gl) return 1;
  render::HeadlessDrawable drawable(*gl, 1024, 768);
  std::printf("renderer: %s, drawable 1024x768, %d slices x %d passes per stack\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kSlices, kRounds);

  struct Stack {
    const char* name;
    int w, h;
    bool sixteenBits;
  };
  const Stack stacks[] = {{"512x512 12-bit", 512, 512, false},
                          {"512x512 16-bit", 512, 512, true},
                          {"512x157 12-bit", 512, 157, false}};
  int status = 0;
  int n = 0;
  for (const bool cpu : {false, true}) {
    auto renderer = render::ES2Renderer::create(drawable, render::RendererOptions{cpu});
    if (!renderer || !renderer->resizeFromLayer(drawable)) return 1;
    TexturedQuad peer;
    for (const Stack& s : stacks) {
      const auto series = makeStack("1.2.826.0.9." + std::to_string(++n), s.w, s.h, s.sixteenBits);
      const Figures f = measure(*renderer, peer, series);
      std::printf(
          "%s, %s: slice change %.2f ms median = %.0f changes/s | frame alone %.2f ms | peer textured full-window "
          "quad %.2f ms | change/peer %.2f, change - frame (read+pack+upload) %.2f ms | window change %.2f ms "
          "(window change - frame %.2f ms)\n",
          cpu ? "CPU windowing" : "shader", s.name, f.change, 1000.0 / f.change, f.frame, f.peer, f.change / f.peer,
          f.change - f.frame, f.window, f.window - f.frame);
      // The goal: 100 changes per second for 512 × 512 where the GPU does
      // the windowing.
      if (!cpu && s.h == 512 && 1000.0 / f.change < 100) status = 2;
    }
  }
  std::filesystem::remove_all(platform::documentsDirectory());
  return status;
}
