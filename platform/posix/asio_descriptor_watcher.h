#pragma once
// A descriptor watched in the Asio context of the link sockets: its events run on
// the thread that waits for the sockets' activity and delivers their notifications.

#include <memory>

#include "platform/posix/descriptor_watcher.h"

namespace asio {
class io_context;
}

class AsioDescriptorWatcher : public DescriptorWatcher {
 public:
  explicit AsioDescriptorWatcher(std::shared_ptr<asio::io_context> io);
  ~AsioDescriptorWatcher() override;
  AsioDescriptorWatcher(const AsioDescriptorWatcher&) = delete;
  AsioDescriptorWatcher& operator=(const AsioDescriptorWatcher&) = delete;

  void Start(int fd, std::function<void()> arrived) override;
  void Stop() override;

 private:
  struct Watch;
  // Waits for the next event of `watch`, unless it has been stopped.
  static void Arm(const std::shared_ptr<Watch>& watch);

  std::shared_ptr<asio::io_context> io_;
  // shared with the wait under way, which finds it stopped after Stop
  std::shared_ptr<Watch> watch_;
};
