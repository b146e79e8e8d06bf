#pragma once
// A descriptor watched in the link sockets' own wait: its events, and the silence
// after its input, run on the thread that waits for the sockets' activity and
// delivers their notifications.

#include <array>

#include "platform/posix/descriptor_watcher.h"
#include "platform/posix/ready_set.h"

class AsioSocketFactory;

class LinkWaitWatcher : private ReadyHandler, public DescriptorWatcher {
 public:
  // Watches in `sockets`' wait; a watch that its own handler ends also ends that wait, so
  // that the waiting thread sees at once what became of the descriptor, and so does a silence.
  explicit LinkWaitWatcher(AsioSocketFactory& sockets);
  ~LinkWaitWatcher() override;
  LinkWaitWatcher(const LinkWaitWatcher&) = delete;
  LinkWaitWatcher& operator=(const LinkWaitWatcher&) = delete;

  void Start(int fd, WatchedInput& input, int silenceMs) override;
  void Stop() override;
  void TakeIn() override;

 private:
  // The silence timer's events, on an object of their own beside the descriptor's.
  class SilenceTimer final : public ReadyHandler {
   public:
    explicit SilenceTimer(LinkWaitWatcher& watcher) : watcher_(watcher) {}
    void Ready(bool) override { watcher_.TimerExpired(); }

   private:
    LinkWaitWatcher& watcher_;
  };

  // Reads all the descriptor has, in pieces, each delivered in its turn.
  void Ready(bool dataOnly) override;
  // Starts the silence time again, as a piece has been read.
  void ArmSilence();
  // The silence time has run out: tells the input, unless input came in the meantime.
  void TimerExpired();
  // Takes the silence timer out of the wait and closes it.
  void CloseTimer();

  AsioSocketFactory& sockets_;
  int fd_ = -1;  // the watched descriptor, or -1
  WatchedInput* input_ = nullptr;
  SilenceTimer silenceTimer_{*this};
  int timer_ = -1;      // timerfd of the silence, or -1 when the watch tells none
  int silenceMs_ = 0;   // the watch's silence time
  // input longer than the longest frame is read in more than one piece
  std::array<char, 512> buffer_{};
};
