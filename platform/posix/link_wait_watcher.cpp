#include "platform/posix/link_wait_watcher.h"

#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "platform/asio/asio_client_socket.h"
#include "service/hot_path.h"

namespace {
// more than a terminal's line discipline holds
constexpr int kPiecesPerLook = 16;
}  // namespace

LinkWaitWatcher::LinkWaitWatcher(AsioSocketFactory& sockets) : sockets_(sockets) {}

LinkWaitWatcher::~LinkWaitWatcher() { Stop(); }

void LinkWaitWatcher::Start(int fd, WatchedInput& input, int silenceMs) {
  Stop();
  input_ = &input;
  try {
    if (silenceMs > 0) {
      timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (timer_ < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
      sockets_.Readiness().Add(timer_, silenceTimer_);
    }
    sockets_.Readiness().Add(fd, *this, ReadySet::Report::OnArrival);
  } catch (const std::system_error& error) {
    CloseTimer();
    throw std::runtime_error(std::string("watching the descriptor: ") + error.what());
  }
  fd_ = fd;
  silenceMs_ = silenceMs;
}

HOT_PATH void LinkWaitWatcher::Ready(bool dataOnly) {
  // Reported on arrival only: read until nothing is left, piece by piece. The descriptor is
  // non-blocking and a read returns 0 only at a hang-up; a hang-up or an error shows as a
  // failed read, or as the end of the data. After a look that saw input alone, a short read
  // has taken it all; otherwise reading goes on until the read tells what happened.
  const int watched = fd_;
  // the input as it was: its calls may end this watch and start another
  WatchedInput& input = *input_;
  auto end = [this, &input] {
    Stop();
    input.Lost();
    sockets_.Wake();
  };
  for (int piece = 0;; ++piece) {
    if (piece == kPiecesPerLook) {
      // input that keeps coming has the rest read in a later look, after the pass's other work
      if (!sockets_.Readiness().Rearm(watched)) end();
      return;
    }
    const ssize_t n = ::read(watched, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      end();
      return;
    }
    // the quiet is counted from when the bytes were read, not from when their handler is done
    ArmSilence();
    input.Piece(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    if (fd_ != watched) {
      sockets_.Wake();
      return;
    }
    if (dataOnly && static_cast<std::size_t>(n) < buffer_.size()) return;
  }
}

HOT_PATH void LinkWaitWatcher::ArmSilence() {
  if (timer_ < 0) return;
  // relative and once: a timer that has expired stays disarmed until the next piece
  itimerspec once{};
  once.it_value.tv_sec = silenceMs_ / 1000;
  once.it_value.tv_nsec = static_cast<long>(silenceMs_ % 1000) * 1000000L;
  // refused only for a bad descriptor or time, which this timer and time are not
  timerfd_settime(timer_, 0, &once, nullptr);
}

void LinkWaitWatcher::TimerExpired() {
  std::uint64_t expirations = 0;
  // nothing to read: a piece read earlier in this look has armed the timer again
  if (::read(timer_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  // input that came before the time ran out, while this thread was busy elsewhere: the line
  // was not quiet. Its arrival is reported in this look or the next, and reading it arms
  // the timer again.
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) return;
  input_->Silence();
  // the pass that follows sees what the silence did, such as a request it placed or a watch
  // it ended, as it must not wait for activity first
  sockets_.Wake();
}

HOT_PATH void LinkWaitWatcher::TakeIn() {
  if (fd_ < 0) return;
  int waiting = 0;
  // one system call when nothing waits, as it is asked before every frame written
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) return;
  Ready(true);
}

void LinkWaitWatcher::CloseTimer() {
  if (timer_ < 0) return;
  sockets_.Readiness().Remove(timer_);
  ::close(timer_);
  timer_ = -1;
}

void LinkWaitWatcher::Stop() {
  // no silence is told after this, even within the look under way
  CloseTimer();
  if (fd_ < 0) return;
  // leaves the descriptor open, as it belongs to the caller
  sockets_.Readiness().Remove(fd_);
  fd_ = -1;
}
