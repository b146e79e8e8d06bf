#include "platform/win32/com_port_win32.h"

#include <stdexcept>
#include <utility>

#include "platform/common/quiet_deadline.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/win32_host.h"
#include "serial/serial_line.h"

namespace {

constexpr DWORD kBufferSize = 1024;
constexpr DWORD kPerByteMs = 100;
constexpr DWORD kWriteBaseMs = 1000;
constexpr int kLongestRead = 65536;
// a device that refuses to wait for events this often in a row has failed
constexpr int kWaitRetries = 50;
constexpr DWORD kWaitRetryMs = 10;

[[noreturn]] void Fail(const std::string& what, DWORD error) {
  throw std::runtime_error(what + ": " + SystemErrorText(error));
}

// An OVERLAPPED with its own manual-reset event, one per call that may run at
// the same time as another (reads on the main thread, writes on the service thread).
class Overlapped {
 public:
  Overlapped() {
    ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov_.hEvent) Fail("CreateEvent", GetLastError());
  }
  ~Overlapped() { CloseHandle(ov_.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  OVERLAPPED* get() { return &ov_; }
  HANDLE event() const { return ov_.hEvent; }

 private:
  OVERLAPPED ov_{};
};

// Completes a call that may have gone pending, waiting for it; the bytes moved.
bool Finish(HANDLE handle, BOOL started, Overlapped& ov, DWORD& moved) {
  if (started) return GetOverlappedResult(handle, ov.get(), &moved, FALSE) != FALSE;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(handle, ov.get(), &moved, TRUE) != FALSE;
}

BYTE ParityCode(TParity parity) {
  switch (parity) {
    case TParity::Even: return EVENPARITY;
    case TParity::Odd: return ODDPARITY;
    case TParity::Mark: return MARKPARITY;
    case TParity::Space: return SPACEPARITY;
    case TParity::None: break;
  }
  return NOPARITY;
}

}  // namespace

std::string DevicePath(const std::string& name) { return "\\\\.\\" + name; }

DCB MakeDcb(const DCB& current, int rate, TParity parity, int stopBits, bool rs485) {
  DCB dcb = current;
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = static_cast<DWORD>(rate);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;  // parity is generated on sending, never checked on receiving
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;  // null bytes are data
  dcb.fRtsControl = rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = ParityCode(parity);
  dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  return dcb;
}

COMMTIMEOUTS MakeTimeouts() {
  COMMTIMEOUTS t{};
  // MAXDWORD with both totals 0: a read returns at once with the bytes already received
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  t.WriteTotalTimeoutMultiplier = kPerByteMs;
  t.WriteTotalTimeoutConstant = kWriteBaseMs;
  return t;
}

Win32ComPort::Win32ComPort(MessageLoop* loop) : loop_(loop) {}

Win32ComPort::~Win32ComPort() {
  try {
    Close();
  } catch (...) {
    // the device is released all the same; a destructor has no one to tell
  }
}

bool Win32ComPort::Connected() const { return handle_.load() != INVALID_HANDLE_VALUE; }

void Win32ComPort::Open() {
  if (Connected()) return;
  const std::string path = DevicePath(Port);
  // share mode 0: the open fails while another program holds the port
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail(Port, GetLastError());
  try {
    if (!SetupComm(h, kBufferSize, kBufferSize)) Fail(Port + ": SetupComm", GetLastError());
    DCB current{};
    current.DCBlength = sizeof(DCB);
    if (!GetCommState(h, &current)) Fail(Port + ": GetCommState", GetLastError());
    DCB dcb = MakeDcb(current, AcceptedBaudRate(BaudRate), Parity, AcceptedStopBits(StopBits), Rs485);
    if (!SetCommState(h, &dcb))
      Fail(Port + (Rs485 ? ": SetCommState with RTS toggle (RS-485 mode)" : ": SetCommState"), GetLastError());
    COMMTIMEOUTS timeouts = MakeTimeouts();
    if (!SetCommTimeouts(h, &timeouts)) Fail(Port + ": SetCommTimeouts", GetLastError());
    if (!SetCommMask(h, EV_RXCHAR)) Fail(Port + ": SetCommMask", GetLastError());
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) Fail("CreateEvent", GetLastError());
    silenceMs_ = SilenceMs;
    {
      std::lock_guard<std::mutex> lock(endMutex_);
      endReason_.clear();
    }
    handle_.store(h);
    SetFailed(false);
    receiving_.store(true);
    events_ = std::thread([this] { EventLoop(); });
  } catch (...) {
    receiving_.store(false);
    handle_.store(INVALID_HANDLE_VALUE);
    if (stop_) CloseHandle(stop_);
    stop_ = nullptr;
    CloseHandle(h);
    throw;
  }
}

void Win32ComPort::EventLoop() {
  const HANDLE h = handle_.load();
  Overlapped ov;
  // where a wait for events tells them; it outlives a round that ends in a silence while the
  // wait is still under way
  DWORD mask = 0;
  bool pending = false;  // a WaitCommEvent on ov is under way
  QuietDeadline quiet(silenceMs_);
  int refused = 0;  // waits refused in a row
  std::string ended;
  for (;;) {
    bool quietSpell = false;  // the silence time ran out before a wait for events ended
    if (!pending) {
      mask = 0;
      ResetEvent(ov.event());
      if (!WaitCommEvent(h, &mask, ov.get())) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
          // ERROR_INVALID_PARAMETER: the driver still counts the previous wait as
          // pending (Wine signals the end of a wait before it forgets it), so it is
          // made again a little later. Any other refusal: the device has failed or
          // gone, and after a few more tries the notifications end.
          if (error != ERROR_INVALID_PARAMETER && ++refused > kWaitRetries) {
            ended = "WaitCommEvent: " + SystemErrorText(error);
            break;
          }
          if (WaitForSingleObject(stop_, kWaitRetryMs) != WAIT_TIMEOUT) break;
          // waits refused for longer than the silence time do not put the silence off
          if (!quiet.Due(QuietDeadline::Clock::now())) continue;
          quietSpell = true;
        } else {
          pending = true;
        }
      }
      if (!quietSpell) refused = 0;
    }
    if (pending) {
      const HANDLE waits[2] = {stop_, ov.event()};
      const int left = quiet.RemainingMs(QuietDeadline::Clock::now());
      const DWORD which = WaitForMultipleObjects(2, waits, FALSE, left < 0 ? INFINITE : static_cast<DWORD>(left));
      if (which == WAIT_TIMEOUT) {
        // the wait for events stays under way: the next round waits on it again, as a
        // second one would be refused while it is pending
        quietSpell = true;
      } else if (which != WAIT_OBJECT_0 + 1) {
        break;  // told to stop, or the wait failed
      } else {
        pending = false;
        DWORD ignored = 0;
        if (!GetOverlappedResult(h, ov.get(), &ignored, FALSE)) {
          // A wait given up without an event (Wine gives up every wait on a device
          // without modem lines), or one whose end was signalled before its status
          // could be read (Wine, under load, may mark a finished wait pending again),
          // is simply made again; any other failure ends the notifications.
          const DWORD failure = GetLastError();
          if (failure != ERROR_OPERATION_ABORTED && failure != ERROR_IO_INCOMPLETE) {
            ended = "waiting for events: " + SystemErrorText(failure);
            break;
          }
          mask = 0;
        }
      }
    }
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    // after a wait given up, bytes may have arrived all the same; mask is the driver's
    // while the wait is under way
    if (!quietSpell && !(mask & EV_RXCHAR) && mask != 0) continue;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
      ended = "ClearCommError: " + SystemErrorText(GetLastError());
      break;
    }
    const auto seen = QuietDeadline::Clock::now();
    if (stat.cbInQue > 0) {
      if (!Deliver(static_cast<int>(stat.cbInQue), ended)) break;
      quiet.Arm(seen);
    } else if (quiet.Due(seen)) {
      // bytes that arrived unreported would have been handed over above instead
      quiet.Disarm();
      // a silence handler that fails is taken as a receive handler that fails: it hands on
      // what the receive notifications left, so the line's state is as unknown as after a
      // failed read, and the port's failure (closed, reported, opened again) restores it
      if (!DeliverSilence(ended)) break;
    } else if (!quietSpell && (mask & EV_RXCHAR) && quiet.Armed()) {
      // the bytes of this event were read by an earlier handler, as part of its notification
      quiet.Arm(seen);
    }
  }
  if (pending) {
    // the wait under way is taken back before its OVERLAPPED and mask go
    CancelIo(h);
    DWORD ignored = 0;
    GetOverlappedResult(h, ov.get(), &ignored, TRUE);
  }
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    endReason_ = ended;
  }
  receiving_.store(false);
  if (!ended.empty()) SetFailed(true);
}

std::string Win32ComPort::EndReason() const {
  std::lock_guard<std::mutex> lock(endMutex_);
  return endReason_;
}

bool Win32ComPort::Deliver(int count, std::string& failure) {
  return Hand([this, count] {
    if (OnRxChar) OnRxChar(count);
  }, "receive handler: ", failure);
}

bool Win32ComPort::DeliverSilence(std::string& failure) {
  return Hand([this] {
    if (OnSilence) OnSilence();
  }, "silence handler: ", failure);
}

bool Win32ComPort::InputWaiting() {
  const HANDLE h = handle_.load();
  if (h == INVALID_HANDLE_VALUE) return false;
  // the driver's queue first: bytes leave it only inside a notification, which is counted
  DWORD errors = 0;
  COMSTAT stat{};
  if (ClearCommError(h, &errors, &stat) && stat.cbInQue > 0) return true;
  return delivering_.load() > 0;
}

bool Win32ComPort::Hand(const std::function<void()>& notify, const char* what, std::string& failure) {
  struct Counted {
    std::atomic<int>& count;
    explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
    ~Counted() { --count; }
  } counted(delivering_);
  try {
    if (loop_)
      loop_->Send(notify);
    else
      notify();
    return true;
  } catch (const std::exception& e) {
    // a handler that fails, failing to read, ends the notifications: the port has failed
    failure = std::string(what) + e.what();
  } catch (...) {
    failure = std::string(what) + "unknown error";
  }
  return false;
}

std::string Win32ComPort::Read(int count) {
  const HANDLE h = handle_.load();
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("the serial port is not open");
  if (count <= 0) return std::string();
  std::string data(static_cast<std::size_t>(count < kLongestRead ? count : kLongestRead), '\0');
  Overlapped ov;
  DWORD got = 0;
  const BOOL started = ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, ov.get());
  if (!Finish(h, started, ov, got)) Fail("reading the serial port", GetLastError());
  data.resize(got);
  return data;
}

int Win32ComPort::Write(const std::string& frame) {
  const HANDLE h = handle_.load();
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("the serial port is not open");
  if (frame.empty()) return 0;
  Overlapped ov;
  DWORD sent = 0;
  // the driver ends the write at the time-out of MakeTimeouts with what it has sent
  const BOOL started = WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &sent, ov.get());
  if (!Finish(h, started, ov, sent)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SEM_TIMEOUT && error != WAIT_TIMEOUT) Fail("writing the serial port", error);
  }
  return static_cast<int>(sent);
}

void Win32ComPort::StopEvents() {
  if (events_.joinable()) {
    SetEvent(stop_);
    events_.join();
  }
  if (stop_) CloseHandle(stop_);
  stop_ = nullptr;
  receiving_.store(false);
}

void Win32ComPort::Close() {
  const HANDLE h = handle_.load();
  if (h == INVALID_HANDLE_VALUE) return;
  StopEvents();
  // a device that has gone cannot be purged, and must be released all the same
  PurgeComm(h, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
  handle_.store(INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) Fail("closing the serial port", GetLastError());
}
