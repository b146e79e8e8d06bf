#pragma once
// A descriptor watched in the link sockets' own wait: its events run on the thread
// that waits for the sockets' activity and delivers their notifications.

#include <array>

#include "platform/posix/descriptor_watcher.h"
#include "platform/posix/ready_set.h"

class AsioSocketFactory;

class LinkWaitWatcher : private ReadyHandler, public DescriptorWatcher {
 public:
  // Watches in `sockets`' wait; a watch that its own handler ends also ends that wait, so
  // that the waiting thread sees at once what became of the descriptor.
  explicit LinkWaitWatcher(AsioSocketFactory& sockets);
  ~LinkWaitWatcher() override;
  LinkWaitWatcher(const LinkWaitWatcher&) = delete;
  LinkWaitWatcher& operator=(const LinkWaitWatcher&) = delete;

  void Start(int fd, WatchedInput& input) override;
  void Stop() override;

 private:
  // Reads all the descriptor has, in pieces, each delivered in its turn.
  void Ready(bool dataOnly) override;

  AsioSocketFactory& sockets_;
  int fd_ = -1;  // the watched descriptor, or -1
  WatchedInput* input_ = nullptr;
  // input longer than the longest frame is read in more than one piece
  std::array<char, 512> buffer_{};
};
