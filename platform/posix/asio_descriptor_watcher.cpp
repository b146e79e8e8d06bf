#include "platform/posix/asio_descriptor_watcher.h"

#include "platform/asio/asio_client_socket.h"
#include <asio.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

struct AsioDescriptorWatcher::Watch {
  Watch(asio::io_context& io, AsioSocketFactory& factory) : descriptor(io), sockets(factory) {}
  asio::posix::stream_descriptor descriptor;
  AsioSocketFactory& sockets;
  std::function<void()> arrived;
  bool stopped = false;
};

AsioDescriptorWatcher::AsioDescriptorWatcher(AsioSocketFactory& sockets) : sockets_(sockets) {}

AsioDescriptorWatcher::~AsioDescriptorWatcher() { Stop(); }

void AsioDescriptorWatcher::Start(int fd, std::function<void()> arrived) {
  Stop();
  auto watch = std::make_shared<Watch>(*sockets_.Context(), sockets_);
  watch->arrived = std::move(arrived);
  try {
    watch->descriptor.assign(fd);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("watching the descriptor: ") + error.what());
  }
  watch_ = watch;
  Arm(watch_);
}

void AsioDescriptorWatcher::Arm(const std::shared_ptr<Watch>& watch) {
  // The reactor reports each arrival once (edge-triggered). Bytes that come after an
  // event but before the handler runs are counted by the handler itself; those that come
  // later find this wait armed again before the reactor looks at the descriptor next.
  watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [watch](const asio::error_code& error) {
    if (watch->stopped || error) return;
    watch->arrived();
    if (!watch->stopped)
      Arm(watch);
    else
      watch->sockets.Wake();
  });
}

void AsioDescriptorWatcher::Stop() {
  if (!watch_) return;
  watch_->stopped = true;
  // leaves the descriptor open, as it belongs to the caller, and drops the wait under way unrun
  watch_->descriptor.release();
  watch_.reset();
}
