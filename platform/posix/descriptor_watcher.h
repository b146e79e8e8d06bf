#pragma once
// A thread that already waits on other descriptors lends that wait to one more,
// so that its events run there instead of on a thread of their own.

#include <string_view>

// What a watch hands its input to, on the watching thread.
class WatchedInput {
 public:
  // Each piece read.
  virtual void Piece(std::string_view bytes) = 0;
  // Nothing has arrived for the watch's silence time since the last piece; once until
  // another piece comes.
  virtual void Silence() = 0;
  // Once, when the descriptor hangs up or fails; the watch has ended then.
  virtual void Lost() = 0;

 protected:
  ~WatchedInput() = default;
};

class DescriptorWatcher {
 public:
  virtual ~DescriptorWatcher() = default;
  // Reads `fd`, which stays the caller's, as data arrives, and hands it to `input`, which
  // must outlive the watch; tells it of a silence `silenceMs` after a piece when nothing
  // came since (0 or less: never). Raises std::runtime_error when the descriptor cannot be
  // watched.
  virtual void Start(int fd, WatchedInput& input, int silenceMs) = 0;
  // Ends the watch; no call of `input` begins afterwards. Call it on the watching thread
  // (from either of its calls too), or while nothing runs the watch.
  virtual void Stop() = 0;
  // Reads what has arrived and hands it over now, without waiting; on the watching thread.
  virtual void TakeIn() {}
};
