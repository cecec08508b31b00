#pragma once
// The prologue of the viewer's window tests: waiting on the event loop, and
// showing the viewer screen until its renderer has drawn.
#include <QSize>
#include <functional>

namespace viewer {
class DetailViewController;
}

namespace testsupport {

// Runs the event loop until condition holds; false once ms milliseconds
// have passed without it.
bool waitUntil(const std::function<bool()>& condition, int ms = 10000);

// Shows the screen at this size and waits until its renderer draws the bound
// series (or none); a test failure when it never does.
void showAndWait(viewer::DetailViewController& screen, QSize size = QSize(800, 600));

}  // namespace testsupport
