#pragma once
// A thread that already waits on other descriptors lends that wait to one more,
// so that its events run there instead of on a thread of their own.

#include <functional>

class DescriptorWatcher {
 public:
  virtual ~DescriptorWatcher() = default;
  // Watches `fd`, which stays the caller's: `arrived` runs on the watching thread once
  // for each arrival of data, a hang-up or an error, until Stop. Raises std::runtime_error
  // when the descriptor cannot be watched.
  virtual void Start(int fd, std::function<void()> arrived) = 0;
  // Ends the watch; no call of `arrived` begins afterwards. Call it on the watching
  // thread (from `arrived` too), or while nothing runs the watch.
  virtual void Stop() = 0;
};
