#include "platform/Threads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <thread>

namespace platform {

void runInBackground(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

bool isMainThread() {
  const auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(std::function<void()> fn, bool wait) {
  auto* app = QCoreApplication::instance();
  if (!app || (wait && isMainThread())) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

void runAfterDelay(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto schedule = [delay, fn = std::move(fn)]() mutable {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(fn));
  };
  if (isMainThread()) {
    schedule();
  } else {
    runOnMainThread(std::move(schedule));
  }
}

bool runMainLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() >= timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

RepeatingTimer::RepeatingTimer() = default;
RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start(std::chrono::milliseconds interval, std::function<void()> fn) {
  stop();
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(interval);
  QObject::connect(timer_.get(), &QTimer::timeout, std::move(fn));
  timer_->start();
}

void RepeatingTimer::stop() {
  if (timer_) {
    timer_->stop();
    timer_.reset();
  }
}

bool RepeatingTimer::isActive() const { return timer_ && timer_->isActive(); }

}  // namespace platform
