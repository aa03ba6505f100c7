#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

/// For a test that waits on something a fault would hold for ever: unless
/// cancelled within `seconds`, runs `rescue` once on a thread of its own, to
/// set the waiting free, so that the test fails instead of hanging.
class Watchdog {
 public:
  Watchdog(int seconds, std::function<void()> rescue);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Stops the watch; true when the rescue had run.
  bool cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool rescued_ = false;
  std::thread thread_;
};
