#pragma once
#include <memory>

namespace platform {

// The application life-cycle events, as an application delegate hears them.
class LifeCycleDelegate {
 public:
  virtual ~LifeCycleDelegate() = default;
  virtual void applicationWillResignActive() {}
  virtual void applicationDidEnterBackground() {}
  virtual void applicationWillEnterForeground() {}
  virtual void applicationDidBecomeActive() {}
  virtual void applicationWillTerminate() {}
};

// Maps the GUI application's state changes and its quit onto a delegate.
// On a desktop a window without focus is still on screen and at work, so
// Qt's active and inactive both count as active (transfers must not pause
// whenever the user looks at another window); hidden or suspended -> resign
// active, then enter background; back from there -> enter foreground, then
// become active; quit -> terminate. The application calls moveTo(Active)
// once its first screen is shown. Needs a QGuiApplication.
class LifeCycleMonitor {
 public:
  explicit LifeCycleMonitor(LifeCycleDelegate& delegate);
  ~LifeCycleMonitor();
  LifeCycleMonitor(const LifeCycleMonitor&) = delete;
  LifeCycleMonitor& operator=(const LifeCycleMonitor&) = delete;

  enum class State { Active, Inactive, Background };
  // The state an application state of Qt stands for.
  static State stateFor(int qtApplicationState);
  // Applies one state change; also the entry point for tests.
  void moveTo(State state);
  void terminate();
  State state() const { return state_; }

 private:
  LifeCycleDelegate& delegate_;
  State state_ = State::Inactive;
  bool terminated_ = false;
  struct Connections;
  std::unique_ptr<Connections> connections_;
};

}  // namespace platform
