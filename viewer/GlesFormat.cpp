/*
 * Sets the process-wide default surface format to OpenGL ES 2.0 without depth or stencil buffers,
 * and restores the plain default when a probe context cannot be created.
 */
#include "viewer/GlesFormat.h"

#include <QOpenGLContext>
#include <QSurfaceFormat>

#include "platform/Log.h"

namespace viewer {

void requestGlesDefaultFormat() {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGLES);
  format.setVersion(2, 0);
  format.setDepthBufferSize(0);
  format.setStencilBufferSize(0);
  QSurfaceFormat::setDefaultFormat(format);
}

void fallBackUnlessGlesWorks() {
  QOpenGLContext probe;
  // The probe takes the default format set earlier, so failing here means ES 2.0 is unavailable.
  if (!probe.create()) {
    platform::log("OpenGL ES 2.0 is not available; using the default OpenGL format");
    QSurfaceFormat::setDefaultFormat(QSurfaceFormat());
  }
}

}  // namespace viewer
