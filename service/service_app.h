#pragma once
// The service framework: the service thread's course from start pending to
// stopped, the control requests queued to it, and the status reports.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "service/event_log.h"

enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kAcceptStopAndShutdown = 5;  // stop (1) | shutdown (4)
constexpr uint32_t kWaitHintMs = 5000;

// The supervisor of the process (the service manager, systemd) and the clock
// the main loop paces itself by.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Tells the supervisor the state; raises std::runtime_error with the system's text on failure.
  virtual void SetStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                         uint32_t exitCode) = 0;
  // A pause of the main loop.
  virtual void Pause(int ms) = 0;
  // Whether the start succeeded, told before the running state is reported.
  virtual void StartFinished(bool) {}
  // Called once in every pass of the main loop: the loop still turns.
  virtual void KeepAlive() {}
};

class TService {
 public:
  explicit TService(ServiceHost& host);
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Queues a control code for the service thread; safe from any thread.
  void PostControl(uint32_t code);
  // Handles every pending message without waiting: socket notifications, then control requests.
  void ProcessRequests();
  // True once a stop has been carried out or a shutdown received.
  bool Terminated() const { return terminated_; }
  // Reports the current state again.
  void ReportStatus();
  // Writes an event under the service name.
  void LogMessage(const std::string& text, EventType type);
  // The service thread's whole course; returns the exit code reported with "stopped".
  uint32_t Run();
  ServiceState Status() const { return state_; }
  ServiceHost& Host() { return host_; }

 protected:
  virtual void DoStart(bool& started) = 0;
  virtual void DoExecute() = 0;
  virtual void DoStop(bool& stopped) = 0;
  // Runs the notifications that wait for the service thread.
  virtual void DeliverNotifications() {}
  // Told, on the posting thread, that a control request has been queued.
  virtual void ControlPosted() {}
  // The exit code of a run that has ended; non-zero tells the supervisor it failed.
  virtual uint32_t ExitCode() const { return 0; }

 private:
  void SetState(ServiceState state);
  void CarryOut(uint32_t code);

  ServiceHost& host_;
  ServiceState state_ = ServiceState::Stopped;
  bool terminated_ = false;
  std::mutex queueMutex_;
  std::deque<uint32_t> controls_;
};
