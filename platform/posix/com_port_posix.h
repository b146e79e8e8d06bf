#pragma once
// The gateway's serial port on Linux: a tty device held exclusively, with an
// event thread that hands each receive notification to the main thread, or,
// when asked to notify in the link wait, watched by the thread that waits for the links.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "serial/com_port.h"

#ifndef __linux__
#error "the serial port uses Linux's termios2, epoll and eventfd"
#endif

#include "platform/posix/descriptor_watcher.h"

class MainQueue;

// Device for a configured port name: a name beginning with "/" is used as it is,
// "COMn" (any letter case, n from 1) is /dev/ttyS(n-1), any other name lies under /dev.
std::string DevicePath(const std::string& name);
// How long a write of `bytes` bytes may take: 100 ms per byte plus 1000 ms.
std::chrono::milliseconds WriteTimeout(std::size_t bytes);

class PosixComPort : public TComPort {
 public:
  // Notifications run on `queue`'s thread, or on the event thread when there is no queue;
  // with NotifyInLinkWait set and a `watcher`, on the watcher's thread instead.
  explicit PosixComPort(MainQueue* queue, DescriptorWatcher* watcher = nullptr);
  ~PosixComPort() override;
  PosixComPort(const PosixComPort&) = delete;
  PosixComPort& operator=(const PosixComPort&) = delete;

  void Open() override;
  std::string Read(int count) override;
  int Write(const std::string& frame) override;
  // Waits for a notification in progress: never call it on the queue's thread
  // while the queue is running, or a pending notification waits for ever.
  void Close() override;
  bool Connected() const override;
  // Watched in the link wait: reads and hands over at once what has arrived, and false.
  // Otherwise: bytes in the terminal's input queue, or a notification being handed over.
  bool InputWaiting() override;

  // The open device's descriptor, or -1; for inspecting the line.
  int Descriptor() const;
  // True from Open until the notifications have ended.
  bool Receiving() const;
  // Replaces the write time-out rule, so that tests can see the bound without waiting it out.
  void SetWriteTimeout(std::function<std::chrono::milliseconds(std::size_t bytes)> rule);

 private:
  // Waits for receive events, and for the quiet that makes a silence, until the wake
  // descriptor is signalled, or until the device is lost, which marks the port failed.
  void EventLoop();
  // Hands OnRxChar(count) over; false when the handler raised an error.
  bool Deliver(int count);
  // Hands OnSilence over; false when the handler raised an error.
  bool DeliverSilence();
  // Runs `notify` on the thread that runs the notifications; false when it raised an error.
  bool Hand(const std::function<void()>& notify);
  // Ends the event thread and releases its descriptors.
  void StopEvents();
  // The watcher's calls, on an object of their own: a base class of the port's beside
  // TComPort would have them reached through an adjusting thunk.
  class Watched final : public WatchedInput {
   public:
    explicit Watched(PosixComPort& port) : port_(port) {}
    void Piece(std::string_view bytes) override;
    void Silence() override;
    void Lost() override { port_.WatchEnded(); }

   private:
    PosixComPort& port_;
  };
  // A piece the watcher read: handed over with the bytes a handler left unread before it.
  void WatchedPiece(std::string_view bytes);
  // The watcher found the line quiet since the last piece.
  void WatchedSilence();
  // The watcher saw the device hang up or fail, or a handler failed: the port has failed.
  void WatchEnded();

  MainQueue* queue_;
  DescriptorWatcher* watcher_;
  Watched watchedInput_{*this};
  bool watched_ = false;  // the watcher, not the event thread, delivers the notifications
  std::string watchedBytes_;  // read by the watcher and not yet taken by Read
  std::function<std::chrono::milliseconds(std::size_t)> writeTimeout_ = WriteTimeout;
  std::atomic<int> fd_{-1};
  int silenceMs_ = 0;  // SilenceMs as it was at Open
  bool exclusive_ = false;  // this port set TIOCEXCL on the device
  int epoll_ = -1;          // waits on the device and on wake_
  int wake_ = -1;           // eventfd that tells the event thread to end
  std::thread events_;
  std::atomic<bool> receiving_{false};
  std::atomic<int> delivering_{0};  // notifications being handed over by the event thread
};
