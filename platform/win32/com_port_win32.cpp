#include "platform/win32/com_port_win32.h"

#include <stdexcept>
#include <utility>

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

DCB MakeDcb(const DCB& current, int rate, TParity parity) {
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
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = ParityCode(parity);
  dcb.StopBits = ONESTOPBIT;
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
    DCB dcb = MakeDcb(current, AcceptedBaudRate(BaudRate), Parity);
    if (!SetCommState(h, &dcb)) Fail(Port + ": SetCommState", GetLastError());
    COMMTIMEOUTS timeouts = MakeTimeouts();
    if (!SetCommTimeouts(h, &timeouts)) Fail(Port + ": SetCommTimeouts", GetLastError());
    if (!SetCommMask(h, EV_RXCHAR)) Fail(Port + ": SetCommMask", GetLastError());
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) Fail("CreateEvent", GetLastError());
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
  int refused = 0;  // waits refused in a row
  std::string ended;
  for (;;) {
    DWORD mask = 0;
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
        continue;
      }
      refused = 0;
      const HANDLE waits[2] = {stop_, ov.event()};
      const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1) {
        // told to stop (or the wait failed): take back the pending wait before leaving
        CancelIo(h);
        DWORD ignored = 0;
        GetOverlappedResult(h, ov.get(), &ignored, TRUE);
        break;
      }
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
    } else {
      refused = 0;
    }
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    // after a wait given up, bytes may have arrived all the same
    if (!(mask & EV_RXCHAR) && mask != 0) continue;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
      ended = "ClearCommError: " + SystemErrorText(GetLastError());
      break;
    }
    // 0: the bytes of this event were read by an earlier handler
    if (stat.cbInQue > 0 && !Deliver(static_cast<int>(stat.cbInQue), ended)) break;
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
  auto notify = [this, count] {
    if (OnRxChar) OnRxChar(count);
  };
  try {
    if (loop_)
      loop_->Send(notify);
    else
      notify();
    return true;
  } catch (const std::exception& e) {
    // a handler that fails, failing to read, ends the notifications: the port has failed
    failure = std::string("receive handler: ") + e.what();
  } catch (...) {
    failure = "receive handler: unknown error";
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
