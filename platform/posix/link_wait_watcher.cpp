#include "platform/posix/link_wait_watcher.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/asio/asio_client_socket.h"
#include "service/hot_path.h"

LinkWaitWatcher::LinkWaitWatcher(AsioSocketFactory& sockets) : sockets_(sockets) {}

LinkWaitWatcher::~LinkWaitWatcher() { Stop(); }

void LinkWaitWatcher::Start(int fd, std::function<void(std::string_view)> received, std::function<void()> lost) {
  Stop();
  received_ = std::move(received);
  lost_ = std::move(lost);
  try {
    sockets_.Readiness().Add(fd, *this);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("watching the descriptor: ") + error.what());
  }
  fd_ = fd;
}

HOT_PATH void LinkWaitWatcher::Ready(bool) {
  // the descriptor is non-blocking and a read returns 0 only at a hang-up; a hang-up or an
  // error shows as a failed read, or as the end of the data
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Stop();
    // a copy: the handler may start another watch
    const std::function<void()> lost = lost_;
    lost();
    sockets_.Wake();
    return;
  }
  const int watched = fd_;
  // a copy, as above
  const std::function<void(std::string_view)> received = received_;
  received(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
  if (fd_ != watched) sockets_.Wake();
}

void LinkWaitWatcher::Stop() {
  if (fd_ < 0) return;
  // leaves the descriptor open, as it belongs to the caller
  sockets_.Readiness().Remove(fd_);
  fd_ = -1;
}
