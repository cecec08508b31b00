/*
 * Provides a process-wide queue of calls for the Qt main thread, a Workers pool of jthreads that
 * reaps finished ones, and helpers for delays, main-loop polling and repeating timers. Posted
 * calls enter MainQueue under a std::mutex and only wake the dispatcher. The queue drains whenever
 * the dispatcher wakes or is about to block, once it is hooked at application start-up.
 */
#include "platform/Threads.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// The main thread's queue of handed-off calls. Threads hand work over through
// this queue (a std::mutex, which the thread sanitizer understands) and only
// wake the main event loop, which drains the queue whenever it wakes up or is
// about to sleep.
class MainQueue {
 public:
  static MainQueue& instance() {
    static MainQueue queue;  // process-wide: there is one main thread
    return queue;
  }

  void post(std::function<void()> fn) {
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(std::move(fn));
    }
    // Before hook has run the dispatcher is null, so calls only queue up and run once the hooked
    // dispatcher first wakes or blocks.
    if (auto* dispatcher = dispatcher_.load()) dispatcher->wakeUp();
  }

  // Connects the queue to the main thread's event dispatcher; runs on the
  // main thread as the application object is made.
  void hook() {
    auto* app = QCoreApplication::instance();
    auto* dispatcher = QAbstractEventDispatcher::instance(app->thread());
    if (!dispatcher) return;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, app, [this] { drain(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, app, [this] { drain(); });
    dispatcher_ = dispatcher;
  }

  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        const std::lock_guard lock(mutex_);
        if (calls_.empty()) return;
        // Each call is taken out under the lock but run outside it, so a call may post further
        // calls without deadlocking; those run in the same drain.
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  std::atomic<QAbstractEventDispatcher*> dispatcher_{nullptr};
};

void hookMainQueue() { MainQueue::instance().hook(); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(hookMainQueue)

Workers::Workers() = default;

Workers::~Workers() { stopAndJoin(); }

std::list<Workers::Entry> Workers::takeFinished() {
  std::list<Entry> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    const auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  return finished;
}

std::stop_source Workers::start(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;
  std::stop_source source;
  {
    const std::lock_guard lock(mutex_);
    // Threads that have ended are joined here, so the list stays short.
    finished = takeFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                               fn(stop);
                               done->store(true);
                             }),
                             done});
    source = threads_.back().thread.get_stop_source();
  }
  // finished is destroyed after the lock is released, so the jthread destructors join those ended
  // threads without holding mutex_.
  return source;  // the finished threads are joined as the list goes
}

void Workers::requestStop() {
  const std::lock_guard lock(mutex_);
  for (auto& entry : threads_) entry.thread.request_stop();
}

void Workers::join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Entry> batch;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        const auto next = std::next(it);
        // The calling thread's own entry stays in the list, so a worker that calls join never
        // joins itself. The loop repeats until only such an entry, or none, remains, which also
        // collects threads started while it was joining.
        if (it->thread.get_id() != self) batch.splice(batch.end(), threads_, it);
        it = next;
      }
    }
    if (batch.empty()) return;
    for (auto& entry : batch) {
      if (entry.thread.joinable()) entry.thread.join();
    }
  }
}

std::size_t Workers::running() const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : threads_) n += entry.done->load() ? 0 : 1;
  return n;
}

Workers& Workers::shared() {
  static Workers workers;
  return workers;
}

void runInBackground(std::function<void()> fn) {
  Workers::shared().start([fn = std::move(fn)](std::stop_token) { fn(); });
}

void runInBackground(std::function<void(std::stop_token)> fn) { Workers::shared().start(std::move(fn)); }

bool isMainThread() {
  const auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(std::function<void()> fn, bool wait) {
  auto* app = QCoreApplication::instance();
  // Without an application the call runs inline. Waiting on the main thread itself also runs
  // inline, since queuing there and then blocking would keep the queue from ever draining.
  if (!app || (wait && isMainThread())) {
    fn();
    return;
  }
  if (!wait) {
    MainQueue::instance().post(std::move(fn));
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The shared Done outlives both sides. The waiter blocks on the condition variable until the
  // main thread has run fn and set the flag.
  MainQueue::instance().post([fn = std::move(fn), done] {
    fn();
    const std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

void runAfterDelay(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto schedule = [delay, fn = std::move(fn)]() mutable {
    // The timer's callback runs through the queue so that the hand-off
    // stays visible to the thread sanitizer.
    QTimer::singleShot(delay, QCoreApplication::instance(), [fn = std::move(fn)]() mutable {
      MainQueue::instance().post(std::move(fn));
    });
  };
  // The timer is scheduled on the main thread, so a call from another thread first hands the
  // scheduling over through the queue.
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
    // Polls the predicate between event passes of up to 20 ms plus a 1 ms sleep, so the timeout
    // can overshoot by about one pass. For example, a 100 ms timeout returns false at the first
    // check at or after 100 ms.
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
