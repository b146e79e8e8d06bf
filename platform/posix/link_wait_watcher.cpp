#include "platform/posix/link_wait_watcher.h"

#include <unistd.h>

#include <cerrno>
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

void LinkWaitWatcher::Start(int fd, WatchedInput& input) {
  Stop();
  input_ = &input;
  try {
    sockets_.Readiness().Add(fd, *this, ReadySet::Report::OnArrival);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("watching the descriptor: ") + error.what());
  }
  fd_ = fd;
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
    input.Piece(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    if (fd_ != watched) {
      sockets_.Wake();
      return;
    }
    if (dataOnly && static_cast<std::size_t>(n) < buffer_.size()) return;
  }
}

void LinkWaitWatcher::Stop() {
  if (fd_ < 0) return;
  // leaves the descriptor open, as it belongs to the caller
  sockets_.Readiness().Remove(fd_);
  fd_ = -1;
}
