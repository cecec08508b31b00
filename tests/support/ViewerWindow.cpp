/*
 * Event-loop helpers for window tests: polling a condition while pumping events, and showing the
 * viewer screen until its render core shows the bound series.
 */
#include "tests/support/ViewerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    // Each pass pumps events for up to 20 ms and then sleeps 5 ms, so the deadline is checked
    // about every 25 ms.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void showAndWait(viewer::DetailViewController& screen, QSize size) {
  screen.resize(size);
  screen.show();
  ASSERT_TRUE(waitUntil([&] {
    // The core stays null until the renderer exists.
    const auto* core = screen.renderView()->core();
    return core && core->shownSeries() == screen.shownSeries();
  })) << "the render view never drew (rendererFailed=" << screen.renderView()->rendererFailed() << ")";
  QApplication::processEvents();
}

}  // namespace testsupport
