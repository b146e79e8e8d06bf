#pragma once
// The gateway's one serial port as the core sees it. The platform supplies the
// real one; tests a fake.

#include <atomic>
#include <functional>
#include <string>

enum class TParity { None, Even, Odd, Mark, Space };

class TComPort {
 public:
  virtual ~TComPort() = default;

  // Settings; stored while closed, applied when the port opens.
  std::string Port;
  TParity Parity = TParity::None;
  int BaudRate = 9600;
  int StopBits = 1;  // 1 or 2
  // Direction control by the port itself (a UART driving an RS-485 transceiver): RTS on
  // while sending and off otherwise; when false, DTR and RTS are held off.
  bool Rs485 = false;
  int Rs485DelayBeforeMs = 0;  // RTS raised this long before the first bit, where the platform can
  int Rs485DelayAfterMs = 0;   // and held this long after the last
  // Receive notifications run in the link sockets' wait, on the thread that serves the
  // links, where the platform can watch the port there; otherwise on its own thread.
  bool NotifyInLinkWait = false;

  // Receive notification: bytes have arrived, `count` waiting (at least 1).
  std::function<void(int count)> OnRxChar;
  // Milliseconds of quiet after the last received byte that make a silence; 0 or less: the
  // silence notification never runs. Stored while closed, used from the next Open.
  int SilenceMs = 0;
  // Silence notification: no byte has arrived for SilenceMs since the bytes of the last
  // receive notification. Once per quiet spell (bytes must arrive again before the next),
  // on the thread that runs the receive notifications and in order with them.
  std::function<void()> OnSilence;

  // Opens exclusively with all line settings and starts the receive
  // notifications; raises std::runtime_error on any failure, leaving it closed.
  virtual void Open() = 0;
  // Bytes already received, at most `count`, without waiting.
  virtual std::string Read(int count) = 0;
  // Sends the whole frame within the write time-out; raises when refused.
  virtual int Write(const std::string& frame) = 0;
  // Stops notifications (waiting for one in progress), releases the device.
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  // Called before anything is written to the line: takes in what has arrived, where the
  // receive notifications run on the calling thread, so that they have run when it returns.
  // True while bytes have arrived that the receive notifications have not yet handed over
  // (they run on another thread, or the platform cannot tell): what is written now might
  // cross a request the master has already sent.
  virtual bool InputWaiting() { return false; }

  // True once the open port has failed (a read error, a hang-up, the device gone):
  // its receive notifications have ended. Safe from any thread; a successful Open clears it.
  bool Failed() const { return failed_.load(); }

 protected:
  // Raised by the port's own event thread when the device fails, cleared by Open.
  void SetFailed(bool failed) { failed_.store(failed); }

 private:
  std::atomic<bool> failed_{false};
};
