/*
 * Drives a LifeCycleDelegate from QGuiApplication signals. State changes are mapped by stateFor
 * and fed to moveTo, and aboutToQuit calls terminate. The monitor keeps its own state so that each
 * delegate call reflects a real transition; after termination, further state changes are ignored.
 */
#include "platform/LifeCycle.h"

#include <QGuiApplication>

namespace platform {

struct LifeCycleMonitor::Connections {
  QMetaObject::Connection state;
  QMetaObject::Connection quit;
};

LifeCycleMonitor::LifeCycleMonitor(LifeCycleDelegate& delegate)
    : delegate_(delegate), connections_(std::make_unique<Connections>()) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connections_->state = QObject::connect(app, &QGuiApplication::applicationStateChanged,
                                           [this](Qt::ApplicationState s) { moveTo(stateFor(s)); });
    connections_->quit = QObject::connect(app, &QCoreApplication::aboutToQuit, [this] { terminate(); });
  }
}

LifeCycleMonitor::~LifeCycleMonitor() {
  QObject::disconnect(connections_->state);
  QObject::disconnect(connections_->quit);
}

LifeCycleMonitor::State LifeCycleMonitor::stateFor(int qtState) {
  switch (qtState) {
    case Qt::ApplicationActive:
    case Qt::ApplicationInactive: return State::Active;
    default: return State::Background;
  }
}

// Delegate calls follow the transition. Active to Background gives resign active, then enter
// background. Background to Active gives enter foreground, then become active. The initial
// Inactive to Active gives only become active.
void LifeCycleMonitor::moveTo(State next) {
  if (terminated_ || next == state_) return;
  const State previous = state_;
  state_ = next;
  if (previous == State::Active) delegate_.applicationWillResignActive();
  if (next == State::Background) {
    delegate_.applicationDidEnterBackground();
    return;
  }
  if (previous == State::Background) delegate_.applicationWillEnterForeground();
  if (next == State::Active) delegate_.applicationDidBecomeActive();
}

void LifeCycleMonitor::terminate() {
  if (terminated_) return;
  if (state_ == State::Active) delegate_.applicationWillResignActive();
  terminated_ = true;
  delegate_.applicationWillTerminate();
}

}  // namespace platform
