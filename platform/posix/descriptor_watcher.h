#pragma once
// A thread that already waits on other descriptors lends that wait to one more,
// so that its events run there instead of on a thread of their own.

#include <functional>
#include <string_view>

class DescriptorWatcher {
 public:
  virtual ~DescriptorWatcher() = default;
  // Reads `fd`, which stays the caller's, as data arrives: `received` runs on the watching
  // thread with each piece read, and `lost` once when the descriptor hangs up or fails,
  // after which the watch has ended. Raises std::runtime_error when the descriptor cannot be
  // watched.
  virtual void Start(int fd, std::function<void(std::string_view bytes)> received, std::function<void()> lost) = 0;
  // Ends the watch; no call of `received` or `lost` begins afterwards. Call it on the
  // watching thread (from either handler too), or while nothing runs the watch.
  virtual void Stop() = 0;
};
