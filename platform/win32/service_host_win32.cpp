/*
 * Turns the service's states into SERVICE_STATUS records and hands them to the sender given at
 * construction. SetStatus sends a pending or running state at once but only stores Stopped;
 * ReportStopped sends that one later, so it has to be called once the service thread has ended. A
 * report that the sender refuses becomes a std::runtime_error with the system's text.
 */
#include <stdexcept>
#include <utility>

#include "platform/win32/win32_host.h"

namespace {
DWORD Win32State(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return SERVICE_STOPPED;
    case ServiceState::StartPending: return SERVICE_START_PENDING;
    case ServiceState::StopPending: return SERVICE_STOP_PENDING;
    case ServiceState::Running: return SERVICE_RUNNING;
  }
  // Reached only by a value outside the enumeration.
  return SERVICE_STOPPED;
}

bool Pending(ServiceState state) {
  return state == ServiceState::StartPending || state == ServiceState::StopPending;
}
}  // namespace

SERVICE_STATUS MakeServiceStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                                 uint32_t exitCode, uint32_t checkPoint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = Win32State(state);
  status.dwControlsAccepted = acceptedControls;
  status.dwWaitHint = waitHintMs;
  status.dwCheckPoint = Pending(state) ? checkPoint : 0;
  // The exit code counts only for Stopped: code 3 gives ERROR_SERVICE_SPECIFIC_ERROR with 3 beside
  // it, while Running with code 3 reports NO_ERROR and drops the 3.
  if (state == ServiceState::Stopped && exitCode != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
  } else {
    status.dwWin32ExitCode = NO_ERROR;
  }
  return status;
}

Win32ServiceHost::Win32ServiceHost(Sender send) : send_(std::move(send)) {}

Win32ServiceHost::Sender Win32ServiceHost::ToServiceManager(SERVICE_STATUS_HANDLE handle) {
  return [handle](const SERVICE_STATUS& status) {
    // SetServiceStatus takes a pointer to non-const, so it gets a copy of its own.
    SERVICE_STATUS copy = status;
    return SetServiceStatus(handle, &copy) != FALSE;
  };
}

void Win32ServiceHost::Send(const SERVICE_STATUS& status) {
  // Clears the thread's last error, so that a sender failing without setting one does not raise
  // the text of some earlier failure.
  SetLastError(NO_ERROR);
  if (!send_(status)) throw std::runtime_error(SystemErrorText(GetLastError()));
}

void Win32ServiceHost::SetStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                                 uint32_t exitCode) {
  // the service manager sees a pending state make progress by its check point
  const uint32_t checkPoint = Pending(state) ? ++checkPoint_ : 0;
  // Each run of pending reports counts from 1 again: StartPending, StartPending, Running,
  // StopPending carry 1, 2, 0, 1.
  if (!Pending(state)) checkPoint_ = 0;
  const SERVICE_STATUS status = MakeServiceStatus(state, acceptedControls, waitHintMs, exitCode, checkPoint);
  if (state == ServiceState::Stopped) {
    // once told "stopped", the service manager may end the process: the
    // service thread must have finished first
    stopped_ = status;
    stopHeld_ = true;
    return;
  }
  Send(status);
}

void Win32ServiceHost::ReportStopped() {
  // With no Stopped state held back, a plain stop with exit code 0 is reported instead.
  if (!stopHeld_) {
    stopped_ = MakeServiceStatus(ServiceState::Stopped, kAcceptStopAndShutdown, kWaitHintMs, 0, 0);
  }
  stopHeld_ = false;
  Send(stopped_);
}

// A negative value cast to DWORD would be a very long sleep, and -1 would be INFINITE.
void Win32ServiceHost::Pause(int ms) { Sleep(static_cast<DWORD>(ms > 0 ? ms : 0)); }
