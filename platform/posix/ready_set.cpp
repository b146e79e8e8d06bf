#include "platform/posix/ready_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/hot_code.h"
#include "service/hot_path.h"

namespace {
// the key of the wake descriptor's events: no watched descriptor's key has these high bits
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr int kEventsPerLook = 16;

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

std::uint64_t Key(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}
}  // namespace

ReadySet::ReadySet() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fail("epoll_create1");
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(epoll_);
    errno = error;
    Fail("eventfd");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
    const int error = errno;
    ::close(wake_);
    ::close(epoll_);
    errno = error;
    Fail("epoll_ctl");
  }
}

ReadySet::~ReadySet() {
  ::close(wake_);
  ::close(epoll_);
}

void ReadySet::Add(int fd, ReadyHandler& handler, Report report) {
  if (fd < 0) throw std::system_error(EBADF, std::system_category(), "epoll_ctl");
  if (static_cast<std::size_t>(fd) >= entries_.size()) entries_.resize(static_cast<std::size_t>(fd) + 1);
  Entry& entry = entries_[static_cast<std::size_t>(fd)];
  ++entry.generation;
  // level-triggered unless told otherwise: bytes left unread are found again by the next
  // look, with no call to re-arm
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (report == Report::OnArrival ? EPOLLET : 0u);
  event.data.u64 = Key(fd, entry.generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (errno != EEXIST || epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0) Fail("epoll_ctl");
  }
  entry.handler = &handler;
  entry.events = event.events;
}

bool ReadySet::Rearm(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size()) return false;
  const Entry& entry = entries_[static_cast<std::size_t>(fd)];
  if (!entry.handler) return false;
  epoll_event event{};
  event.events = entry.events;
  event.data.u64 = Key(fd, entry.generation);
  return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void ReadySet::Remove(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size()) return;
  Entry& entry = entries_[static_cast<std::size_t>(fd)];
  if (!entry.handler) return;
  entry.handler = nullptr;
  ++entry.generation;
  // fails only when the descriptor is closed already, which has removed it as well
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

HOT_PATH bool ReadySet::Wait(int timeoutMs) {
  epoll_event events[kEventsPerLook];
  const int n = epoll_wait(epoll_, events, kEventsPerLook, timeoutMs < 0 ? -1 : timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return false;
    Fail("epoll_wait");
  }
  // whatever woke the wait is about to run the transaction path, after an idle spell cold
  if (n > 0) WarmHotCode();
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      std::uint64_t count = 0;
      // emptied by this one read; EAGAIN only when another look emptied it first
      [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
      woken_ = true;
      continue;
    }
    const auto fd = static_cast<std::size_t>(key & 0xFFFFFFFFu);
    // a handler earlier in this look may have removed this descriptor, or watched it anew
    if (fd >= entries_.size()) continue;
    const Entry& entry = entries_[fd];
    if (!entry.handler || Key(static_cast<int>(fd), entry.generation) != key) continue;
    entry.handler->Ready((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == EPOLLIN);
  }
  return n > 0;
}

void ReadySet::Wake() noexcept {
  const std::uint64_t one = 1;
  // fails only when the counter is about to overflow, and a wake is pending then anyway
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}
