#include "platform/posix/asio_descriptor_watcher.h"

#include "platform/asio/asio_client_socket.h"
#include <array>
#include <asio.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {
// a piece longer than the longest frame is read in more than one go, each in its turn
constexpr std::size_t kPiece = 512;
}  // namespace

struct AsioDescriptorWatcher::Watch : AsioArm, std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, AsioSocketFactory& factory) : descriptor(io), sockets(factory) {}
  asio::posix::basic_stream_descriptor<asio::io_context::executor_type> descriptor;
  AsioSocketFactory& sockets;
  std::function<void(std::string_view)> received;
  std::function<void()> lost;
  std::array<char, kPiece> buffer{};
  bool stopped = false;

  // the next read, put off by the handler of the last one
  void Arm() override {
    if (!stopped) AsioDescriptorWatcher::Arm(shared_from_this());
  }
};

AsioDescriptorWatcher::AsioDescriptorWatcher(AsioSocketFactory& sockets) : sockets_(sockets) {}

AsioDescriptorWatcher::~AsioDescriptorWatcher() { Stop(); }

void AsioDescriptorWatcher::Start(int fd, std::function<void(std::string_view)> received,
                                  std::function<void()> lost) {
  Stop();
  auto watch = std::make_shared<Watch>(*sockets_.Context(), sockets_);
  watch->received = std::move(received);
  watch->lost = std::move(lost);
  try {
    watch->descriptor.assign(fd);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("watching the descriptor: ") + error.what());
  }
  watch_ = watch;
  Arm(watch_);
}

void AsioDescriptorWatcher::Arm(const std::shared_ptr<Watch>& watch) {
  // The read is tried at once and again at each event of the reactor (edge-triggered): what
  // came since the last read is taken now, and the reactor's registration never changes.
  // A hang-up or an error shows as a failed read, or as the end of the data.
  watch->descriptor.async_read_some(asio::buffer(watch->buffer), [watch](const asio::error_code& error,
                                                                         std::size_t count) {
    if (watch->stopped || error == asio::error::operation_aborted) return;
    if (error) {
      watch->stopped = true;
      watch->lost();
      watch->sockets.Wake();
      return;
    }
    watch->received(std::string_view(watch->buffer.data(), count));
    if (watch->stopped) {
      watch->sockets.Wake();
      return;
    }
    // the next read waits until what this piece set off (a request sent) is done
    watch->sockets.ArmBeforeNextWait(watch);
  });
}

void AsioDescriptorWatcher::Stop() {
  if (!watch_) return;
  watch_->stopped = true;
  // leaves the descriptor open, as it belongs to the caller, and drops the read under way unrun
  watch_->descriptor.release();
  watch_.reset();
}
