/*
 * Runs a rescue on a second thread unless cancel, which the destructor also calls, comes first.
 */
#include "tests/support/watchdog.h"

#include <chrono>
#include <utility>

Watchdog::Watchdog(int seconds, std::function<void()> rescue) {
  thread_ = std::thread([this, seconds, rescue = std::move(rescue)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return cancelled_; })) {
      return;
    }
    // The mutex is held during the rescue, so cancel waits for it to finish, and a rescue that
    // called cancel would deadlock.
    rescue();
    rescued_ = true;
  });
}

Watchdog::~Watchdog() { cancel(); }

bool Watchdog::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return rescued_;
}
