#pragma once
// The gateway's serial port on Windows: the communications API on an
// overlapped handle, with an event thread that waits for EV_RXCHAR and hands
// each receive notification to the main thread.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "serial/com_port.h"

class MessageLoop;

// The device for a configured port name: "\\.\" followed by the name, so that
// COM10 and above open too.
std::string DevicePath(const std::string& name);
// The line settings on top of the driver's current ones: `rate` baud, 8 data
// bits, `stopBits` stop bits (2, or else 1), `parity` sent but never checked, DTR
// held inactive, RTS too or, with `rs485`, on while sending (the driver's toggle,
// which has no delays), no flow control of any kind, null bytes passed on.
DCB MakeDcb(const DCB& current, int rate, TParity parity, int stopBits, bool rs485);
// Reads that return at once with what has arrived; writes bounded by 100 ms per
// byte plus 1000 ms.
COMMTIMEOUTS MakeTimeouts();

class Win32ComPort : public TComPort {
 public:
  // Notifications run on `loop`'s thread, or on the event thread when there is no loop.
  explicit Win32ComPort(MessageLoop* loop);
  ~Win32ComPort() override;
  Win32ComPort(const Win32ComPort&) = delete;
  Win32ComPort& operator=(const Win32ComPort&) = delete;

  void Open() override;
  std::string Read(int count) override;
  int Write(const std::string& frame) override;
  // Waits for a notification in progress: never call it on the loop's thread
  // while the loop is running.
  void Close() override;
  bool Connected() const override;
  // Bytes in the driver's receive queue, or a notification being handed over.
  bool InputWaiting() override;

  // True from Open until the event thread has ended.
  bool Receiving() const { return receiving_.load(); }
  // Why the event thread ended by itself (the failed call and the system's text);
  // empty while it runs or when Close ended it.
  std::string EndReason() const;
  // The open device, or INVALID_HANDLE_VALUE; for inspecting the line.
  HANDLE Handle() const { return handle_.load(); }

 private:
  // Waits for receive events, and for the quiet that makes a silence, until stop_ is
  // signalled, or until the device fails, which marks the port failed.
  void EventLoop();
  // Hands OnRxChar(count) over; false, with `failure` told why, when the handler raised an error.
  bool Deliver(int count, std::string& failure);
  // Hands OnSilence over; false, with `failure` told why, when the handler raised an error.
  bool DeliverSilence(std::string& failure);
  // Runs `notify` on the loop's thread, or here without a loop; false, with `failure` told
  // why (after `what`), when it raised an error.
  bool Hand(const std::function<void()>& notify, const char* what, std::string& failure);
  // Ends the event thread.
  void StopEvents();

  MessageLoop* loop_;
  std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
  int silenceMs_ = 0;      // SilenceMs as it was at Open
  HANDLE stop_ = nullptr;  // manual-reset event that ends the event thread
  std::thread events_;
  std::atomic<bool> receiving_{false};
  std::atomic<int> delivering_{0};  // notifications being handed over
  mutable std::mutex endMutex_;
  std::string endReason_;
};
