/*
 * Takes a service through its whole course on one thread: Run reports start pending, calls
 * DoStart, then DoExecute, and reports stopped at the end. Control codes may be posted from other
 * threads, but they only wait in a locked queue until the service thread calls ProcessRequests.
 * DoExecute therefore has to call it regularly and return once Terminated() is true.
 */
#include "service/service_app.h"

#include <exception>
#include <stdexcept>

#include "service/hot_path.h"
#include "service/instance.h"

TService::TService(ServiceHost& host) : host_(host) {}

void TService::PostControl(uint32_t code) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    controls_.push_back(code);
  }
  // Called after the lock is released and the code is queued, so a service thread woken here finds
  // the code and need not wait for the mutex.
  ControlPosted();
}

void TService::LogMessage(const std::string& text, EventType type) {
  GetEventLog().Write(ServiceName(), type, text);
}

void TService::SetState(ServiceState state) {
  state_ = state;
  ReportStatus();
}

void TService::ReportStatus() {
  // No control is accepted while the start is pending.
  const uint32_t accepted = state_ == ServiceState::StartPending ? 0 : kAcceptStopAndShutdown;
  const uint32_t exitCode = state_ == ServiceState::Stopped ? ExitCode() : 0;
  try {
    host_.SetStatus(state_, accepted, kWaitHintMs, exitCode);
  } catch (const std::exception& e) {
    // A failed report is only logged; state_ has already changed and the service goes on.
    LogMessage(e.what(), EventType::Error);
  }
}

HOT_PATH void TService::ProcessRequests() {
  DeliverNotifications();
  for (;;) {
    uint32_t code;
    {
      // Held for the removal alone: CarryOut runs unlocked, so a control may be posted meanwhile,
      // and this loop still picks it up.
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (controls_.empty()) return;
      code = controls_.front();
      controls_.pop_front();
    }
    CarryOut(code);
  }
}

void TService::CarryOut(uint32_t code) {
  switch (code) {
    case kControlStop: {
      // Kept so that a stop that raises, or is refused through `stopped`, puts the former state
      // back and leaves the loop running.
      const ServiceState previous = state_;
      SetState(ServiceState::StopPending);
      bool stopped = true;
      try {
        DoStop(stopped);
      } catch (const std::exception& e) {
        LogMessage(std::string("Service failed on stop: ") + e.what(), EventType::Error);
        SetState(previous);
        return;
      }
      if (stopped)
        terminated_ = true;
      else
        SetState(previous);
      break;
    }
    case kControlShutdown:
      // Unlike a stop, a shutdown does not call DoStop.
      SetState(ServiceState::StopPending);
      terminated_ = true;
      break;
    case kControlInterrogate:
      ReportStatus();
      break;
    default:
      break;  // accepted, no effect
  }
}

uint32_t TService::Run() {
  SetState(ServiceState::StartPending);
  bool started = true;
  try {
    DoStart(started);
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on start: ") + e.what(), EventType::Error);
    started = false;
  }
  // `started` may be true with a non-zero exit code, as after a start that set StartError; the
  // host is then told of a failure, though DoExecute still runs.
  host_.StartFinished(started && ExitCode() == 0);
  if (started) {
    SetState(ServiceState::Running);
    try {
      DoExecute();
    } catch (const std::exception& e) {
      LogMessage(std::string("Service failed on execute: ") + e.what(), EventType::Error);
    }
    // Carries out what was queued after the loop's last look.
    ProcessRequests();
  }
  SetState(ServiceState::Stopped);
  return ExitCode();
}
