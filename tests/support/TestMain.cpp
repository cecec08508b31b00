// Test entry point: a GUI application object (offscreen unless the test runs
// under xvfb-run) so main-thread hand-offs, timers and images work. Every test
// process starts with its own scratch documents and settings, and the PACS
// address on loopback, so no test touches a user's library or the network.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>

#include "tests/support/Scratch.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TCP_NODELAY", "1", 0);
  QGuiApplication app(argc, argv);
  const auto env = std::make_unique<testsupport::ScratchEnvironment>();
  return RUN_ALL_TESTS();
}
