#pragma once
// What every render benchmark starts with: software rendering (llvmpipe, so
// figures compare between machines), a scratch documents folder for the
// slice files, and a headless GL context.
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/Documents.h"
#include "render/EglHeadless.h"

namespace bench {

// Null, with the reason on stderr, when no folder or no EGL context is had.
inline std::unique_ptr<render::HeadlessGLContext> startRenderBench(const std::string& name) {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  std::string dirTemplate = "/tmp/tavrin-bench-" + name + "-XXXXXX";
  const char* dir = mkdtemp(dirTemplate.data());
  if (!dir) {
    std::fprintf(stderr, "no scratch folder for the benchmark\n");
    return nullptr;
  }
  platform::setDocumentsDirectory(dir);
  std::string error;
  auto gl = render::HeadlessGLContext::create(&error);
  if (!gl) std::fprintf(stderr, "no EGL context: %s\n", error.c_str());
  return gl;
}

}  // namespace bench
