#pragma once
// When a serial port's silence notification is due: armed when the port's event
// thread sees received bytes, due once the line has stayed quiet for the silence time.

#include <chrono>
#include <climits>

class QuietDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `silenceMs` 0 or less: never armed, never due.
  explicit QuietDeadline(int silenceMs) : silence_(silenceMs) {}

  // Bytes were seen at `seen`: the quiet spell starts there.
  void Arm(Clock::time_point seen) {
    if (silence_.count() <= 0) return;
    due_ = seen + silence_;
    armed_ = true;
  }
  // The silence has been told: nothing is due until bytes are seen again.
  void Disarm() { armed_ = false; }
  bool Armed() const { return armed_; }
  bool Due(Clock::time_point now) const { return armed_ && now >= due_; }
  // Milliseconds from `now` until it is due, rounded up and at least 0; -1 while disarmed.
  int RemainingMs(Clock::time_point now) const {
    if (!armed_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  std::chrono::milliseconds silence_;
  Clock::time_point due_{};
  bool armed_ = false;  // bytes were seen and no silence has been told since
};
