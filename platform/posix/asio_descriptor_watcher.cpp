#include "platform/posix/asio_descriptor_watcher.h"

#include <asio.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

struct AsioDescriptorWatcher::Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  std::function<void()> arrived;
  bool stopped = false;
};

AsioDescriptorWatcher::AsioDescriptorWatcher(std::shared_ptr<asio::io_context> io) : io_(std::move(io)) {}

AsioDescriptorWatcher::~AsioDescriptorWatcher() { Stop(); }

void AsioDescriptorWatcher::Start(int fd, std::function<void()> arrived) {
  Stop();
  auto watch = std::make_shared<Watch>(*io_);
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
    if (!watch->stopped) Arm(watch);
  });
}

void AsioDescriptorWatcher::Stop() {
  if (!watch_) return;
  watch_->stopped = true;
  // leaves the descriptor open, as it belongs to the caller, and drops the wait under way unrun
  watch_->descriptor.release();
  watch_.reset();
}
