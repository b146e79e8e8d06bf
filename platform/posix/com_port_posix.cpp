#include "platform/posix/com_port_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/common/quiet_deadline.h"
#include "platform/posix/descriptor_watcher.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/serial_termios.h"
#include "serial/serial_line.h"
#include "service/hot_path.h"

namespace {

constexpr int kPerByteMs = 100;
constexpr int kWriteBaseMs = 1000;
constexpr int kLongestRead = 65536;
constexpr int kMaxPortDigits = 9;
// Unix98 pseudo-terminal slaves: majors 136 to 143
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string DevicePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  const std::string digits = name.size() > 3 ? name.substr(3) : std::string();
  const bool comPrefix = name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
                         std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
                         std::toupper(static_cast<unsigned char>(name[2])) == 'M';
  bool decimal = !digits.empty() && digits.size() <= kMaxPortDigits;
  for (char c : digits) decimal = decimal && std::isdigit(static_cast<unsigned char>(c));
  if (comPrefix && decimal) {
    const long number = std::stol(digits);
    if (number > 0) return "/dev/ttyS" + std::to_string(number - 1);
  }
  return "/dev/" + name;
}

HOT_PATH std::chrono::milliseconds WriteTimeout(std::size_t bytes) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(bytes) * kPerByteMs + kWriteBaseMs);
}

PosixComPort::PosixComPort(MainQueue* queue, DescriptorWatcher* watcher) : queue_(queue), watcher_(watcher) {}

PosixComPort::~PosixComPort() {
  try {
    Close();
  } catch (...) {
    // the device is released all the same; a destructor has no one to tell
  }
}

void PosixComPort::SetWriteTimeout(std::function<std::chrono::milliseconds(std::size_t)> rule) {
  writeTimeout_ = std::move(rule);
}

bool PosixComPort::Connected() const { return fd_.load() >= 0; }

int PosixComPort::Descriptor() const { return fd_.load(); }

bool PosixComPort::Receiving() const { return receiving_.load(); }

void PosixComPort::Open() {
  if (Connected()) return;
  const std::string path = DevicePath(Port);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowSystemError(path, errno);
  exclusive_ = false;
  try {
    // the lock keeps out openers that TIOCEXCL lets through, such as root
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) ThrowSystemError(path + " is held by another program", errno);
      ThrowSystemError(path + ": locking", errno);
    }
    if (ioctl(fd, TIOCEXCL) != 0) ThrowSystemError(path + ": exclusive use", errno);
    exclusive_ = true;

    const bool pseudoTerminal = IsPseudoTerminal(fd);
    ApplyLineSettings(fd, AcceptedBaudRate(BaudRate), Parity, AcceptedStopBits(StopBits), pseudoTerminal);

    if (Rs485) {
      // refused by a pseudo-terminal too: unlike the modem lines, the mode was asked for
      ApplyRs485Mode(fd, Rs485DelayBeforeMs, Rs485DelayAfterMs);
    } else {
      int lines = TIOCM_DTR | TIOCM_RTS;
      if (ioctl(fd, TIOCMBIC, &lines) != 0) {
        // a pseudo-terminal has no modem lines to clear
        const bool noLines = pseudoTerminal && (errno == ENOTTY || errno == EINVAL);
        if (!noLines) ThrowSystemError(path + ": clearing DTR and RTS", errno);
      }
    }

    silenceMs_ = SilenceMs;
    if (NotifyInLinkWait && watcher_) {
      fd_.store(fd);
      SetFailed(false);
      watched_ = true;
      receiving_.store(true);
      watchedBytes_.clear();
      watcher_->Start(fd, watchedInput_, silenceMs_);
      return;
    }

    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) ThrowSystemError("eventfd", errno);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) ThrowSystemError("epoll_create1", errno);
    // edge-triggered: one event per arrival, like a receive event of the driver, so
    // bytes a handler leaves unread never make the thread spin
    epoll_event device{};
    device.events = EPOLLIN | EPOLLET;
    device.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &device) != 0) ThrowSystemError("epoll_ctl", errno);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) ThrowSystemError("epoll_ctl", errno);

    fd_.store(fd);
    SetFailed(false);
    receiving_.store(true);
    events_ = std::thread([this] { EventLoop(); });
  } catch (...) {
    watched_ = false;
    receiving_.store(false);
    fd_.store(-1);
    CloseIfOpen(epoll_);
    CloseIfOpen(wake_);
    if (exclusive_) ioctl(fd, TIOCNXCL);
    exclusive_ = false;
    ::close(fd);
    throw;
  }
}

void PosixComPort::EventLoop() {
  const int fd = fd_.load();
  QuietDeadline quiet(silenceMs_);
  bool failed = false;  // ended by the device rather than by Close
  for (;;) {
    epoll_event events[2];
    const int n = epoll_wait(epoll_, events, 2, quiet.RemainingMs(QuietDeadline::Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    const auto seen = QuietDeadline::Clock::now();
    if (n == 0) {
      if (!quiet.Due(seen)) continue;
      quiet.Disarm();
      // A silence handler that raises is taken as a receive handler that raises: it hands
      // on what the receive notifications left (a frame, and a request from it), so the
      // line's state is as unknown as after a failed read, and the port's failure (closed,
      // reported, opened again) is the one way back to a known line.
      if (!DeliverSilence()) {
        failed = true;
        break;
      }
      continue;
    }
    bool stop = false;
    bool arrived = false;
    bool lost = false;  // hang-up or error: the far end closed, the device was removed
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) {
        stop = true;
      } else {
        arrived = arrived || (events[i].events & EPOLLIN);
        lost = lost || (events[i].events & (EPOLLHUP | EPOLLERR));
      }
    }
    if (stop) break;
    if (!arrived && !lost) continue;
    int count = 0;
    // what was waiting is handed over first; a handler that fails has failed to read
    failed = ioctl(fd, FIONREAD, &count) != 0 || (count > 0 && !Deliver(count)) || lost;
    if (failed) break;
    // count 0 without a hang-up: the bytes of this event were read by an earlier handler,
    // which makes them part of its notification and the quiet start again all the same
    if (count > 0 || quiet.Armed()) quiet.Arm(seen);
  }
  receiving_.store(false);
  if (failed) SetFailed(true);
}

HOT_PATH bool PosixComPort::Deliver(int count) {
  return Hand([this, count] {
    if (OnRxChar) OnRxChar(count);
  });
}

bool PosixComPort::DeliverSilence() {
  return Hand([this] {
    if (OnSilence) OnSilence();
  });
}

HOT_PATH bool PosixComPort::InputWaiting() {
  const int fd = fd_.load();
  if (fd < 0) return false;
  if (watched_) {
    // the notifications run on this thread: they run now, for what is there
    watcher_->TakeIn();
    return false;
  }
  // the terminal's queue first: bytes leave it only inside a notification, which is counted
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) == 0 && count > 0) return true;
  return delivering_.load() > 0;
}

HOT_PATH bool PosixComPort::Hand(const std::function<void()>& notify) {
  struct Counted {
    std::atomic<int>& count;
    explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
    ~Counted() { --count; }
  } counted(delivering_);
  try {
    if (queue_ && !watched_)
      queue_->Send(notify);
    else
      notify();
    return true;
  } catch (...) {
    // a handler that fails, failing to read, ends the notifications: the port has failed
    return false;
  }
}

HOT_PATH std::string PosixComPort::Read(int count) {
  const int fd = fd_.load();
  if (fd < 0) throw std::runtime_error("the serial port is not open");
  if (count <= 0) return std::string();
  if (!watchedBytes_.empty()) {
    // the watcher has read them already: the piece it reported, or what a handler left
    const std::size_t taken = std::min(watchedBytes_.size(), static_cast<std::size_t>(count));
    std::string data = watchedBytes_.substr(0, taken);
    watchedBytes_.erase(0, taken);
    return data;
  }
  std::string data(static_cast<std::size_t>(count < kLongestRead ? count : kLongestRead), '\0');
  for (;;) {
    const ssize_t n = ::read(fd, data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<std::size_t>(n));
      return data;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string();
    ThrowSystemError("reading the serial port", errno);
  }
}

HOT_PATH int PosixComPort::Write(const std::string& frame) {
  const int fd = fd_.load();
  if (fd < 0) throw std::runtime_error("the serial port is not open");
  if (frame.empty()) return 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + writeTimeout_(frame.size());
  std::size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + written, frame.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ThrowSystemError("writing the serial port", errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd out{fd, POLLOUT, 0};
    const int ready = poll(&out, 1, left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) ThrowSystemError("waiting to write the serial port", errno);
  }
  return static_cast<int>(written);
}

HOT_PATH void PosixComPort::Watched::Piece(std::string_view bytes) { port_.WatchedPiece(bytes); }

HOT_PATH void PosixComPort::WatchedPiece(std::string_view bytes) {
  watchedBytes_.append(bytes);
  // a handler that fails has failed to read, as with the event thread
  if (!Deliver(static_cast<int>(watchedBytes_.size()))) WatchEnded();
}

void PosixComPort::Watched::Silence() { port_.WatchedSilence(); }

void PosixComPort::WatchedSilence() {
  // a handler that fails ends the notifications, as with the event thread
  if (!DeliverSilence()) WatchEnded();
}

void PosixComPort::WatchEnded() {
  watcher_->Stop();
  receiving_.store(false);
  SetFailed(true);
}

void PosixComPort::StopEvents() {
  if (events_.joinable()) {
    const std::uint64_t one = 1;
    // the counter cannot overflow from one write, so this cannot fail
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    events_.join();
  }
  CloseIfOpen(epoll_);
  CloseIfOpen(wake_);
  receiving_.store(false);
}

void PosixComPort::Close() {
  const int fd = fd_.load();
  if (fd < 0) return;
  if (watched_) {
    watcher_->Stop();
    watched_ = false;
    watchedBytes_.clear();
  }
  StopEvents();
  // a device that has gone cannot be flushed, and must be released all the same
  FlushLine(fd);
  // the device outlives this descriptor when another holds it, a pseudo-terminal's master
  if (exclusive_) ioctl(fd, TIOCNXCL);
  exclusive_ = false;
  flock(fd, LOCK_UN);
  fd_.store(-1);
  if (::close(fd) != 0) ThrowSystemError("closing the serial port", errno);
}
