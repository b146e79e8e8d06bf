#pragma once
// A descriptor watched in the Asio context of the link sockets: its events run on
// the thread that waits for the sockets' activity and delivers their notifications.

#include <memory>

#include "platform/posix/descriptor_watcher.h"

class AsioSocketFactory;

class AsioDescriptorWatcher : public DescriptorWatcher {
 public:
  // Watches in `sockets`' context; a watch that its own handler ends also ends the
  // sockets' wait, so that the waiting thread sees at once what became of the descriptor.
  explicit AsioDescriptorWatcher(AsioSocketFactory& sockets);
  ~AsioDescriptorWatcher() override;
  AsioDescriptorWatcher(const AsioDescriptorWatcher&) = delete;
  AsioDescriptorWatcher& operator=(const AsioDescriptorWatcher&) = delete;

  void Start(int fd, std::function<void(std::string_view)> received, std::function<void()> lost) override;
  void Stop() override;

 private:
  struct Watch;
  // Reads what comes next on `watch`'s descriptor, unless the watch has been stopped.
  static void Arm(const std::shared_ptr<Watch>& watch);

  AsioSocketFactory& sockets_;
  // shared with the wait under way, which finds it stopped after Stop
  std::shared_ptr<Watch> watch_;
};
