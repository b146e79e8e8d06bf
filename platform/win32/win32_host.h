#pragma once
// The Windows side of the service: the event log, the service manager's status
// reports, registration by the switches, and the system's texts for error codes.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "service/command_line.h"
#include "service/event_log.h"
#include "service/service_app.h"

// The system's text for a Win32 error code, without the trailing line break.
std::string SystemErrorText(DWORD code);

// The Windows event log: one source per source name, opened at its first event and
// kept until the program ends; one insertion string, category 0, identifier 0. An event
// about a device carries it as the event's data (DeviceEventData).
class Win32EventLog : public EventLog {
 public:
  ~Win32EventLog() override;
  void Write(const std::string& source, EventType type, const std::string& text) override;
  void WriteForDevice(const std::string& source, EventType type, const std::string& text,
                      const EventDevice& device) override;

 private:
  // Writes one event with `data` as its binary data (none when empty).
  void Report(const std::string& source, EventType type, const std::string& text, const std::string& data);

  std::mutex mutex_;
  std::map<std::string, HANDLE> sources_;
};

// The data of an event about `device`: "QUENLITH_ENTRY=Dev3\r\nQUENLITH_DEVICE=10.0.0.5:502\r\n",
// shown by the Event Viewer under Details.
std::string DeviceEventData(const EventDevice& device);

// The event log type code for an event type: EVENTLOG_ERROR_TYPE or EVENTLOG_INFORMATION_TYPE.
WORD EventLogType(EventType type);

// What goes to the service manager for one status report. A stopped service
// with a non-zero exit code ended with ERROR_SERVICE_SPECIFIC_ERROR and that code.
SERVICE_STATUS MakeServiceStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                                 uint32_t exitCode, uint32_t checkPoint);

// Status reports through the handle of the registered control callback; real
// pauses. The stopped state is held back until the service thread has ended.
class Win32ServiceHost : public ServiceHost {
 public:
  // Sends each report with `send`; the real one is SetServiceStatus on `handle`.
  using Sender = std::function<bool(const SERVICE_STATUS&)>;
  explicit Win32ServiceHost(Sender send);
  static Sender ToServiceManager(SERVICE_STATUS_HANDLE handle);

  void SetStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                 uint32_t exitCode) override;
  void Pause(int ms) override;
  // Sends the stopped state held back; raises std::runtime_error like SetStatus.
  void ReportStopped();

 private:
  void Send(const SERVICE_STATUS& status);

  Sender send_;
  uint32_t checkPoint_ = 0;
  bool stopHeld_ = false;
  SERVICE_STATUS stopped_{};
};

// The service manager's side of the switches, so that they can be carried out
// against a stand-in.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Whether service `name` exists, and if so the command line it runs in `command`;
  // raises std::runtime_error with the system's text.
  virtual bool Installed(const std::string& name, std::string& command) = 0;
  // Registers service `name` to run `command`, restarted 10 s after any failure; raises
  // std::runtime_error with the system's text. Returns why the restart could not be set
  // (Wine has no failure actions), empty when it was.
  virtual std::string Install(const std::string& name, const std::string& displayName,
                              const std::string& command) = 0;
  // Removes service `name`; raises std::runtime_error with the system's text.
  virtual void Uninstall(const std::string& name) = 0;
};

// The service manager of the local computer.
class ScmRegistry : public ServiceRegistry {
 public:
  bool Installed(const std::string& name, std::string& command) override;
  std::string Install(const std::string& name, const std::string& displayName, const std::string& command) override;
  void Uninstall(const std::string& name) override;
};

// The failure actions a service is registered with: one restart, 10 s after the
// failure, repeated for every failure after it.
constexpr DWORD kRestartDelayMs = 10000;
// Sets those failure actions on `service`, counting a stop with an error code as a
// failure as well as a crash; the system's text when it cannot, else empty.
std::string SetRestartOnFailure(SC_HANDLE service);

// Shows one message box: the text and whether it tells of a failure.
using MessageBoxFn = std::function<void(const std::string& text, bool failure)>;
// MessageBoxA, titled with the executable's file name.
void ShowMessageBox(const std::string& text, bool failure);

// The program to run as registered: the executable's full path in double quotes,
// then "-instance NAME" for a named instance.
std::string ServiceCommand(const std::string& exePath, const std::string& instance = std::string());
// Carries out INSTALL or UNINSTALL (INSTALL when both) for the instance named, with
// their message boxes; refuses to install over a service that runs another
// executable. The program's exit code.
int RunSwitches(const CommandSwitches& switches, const std::string& exePath, ServiceRegistry& registry,
                const MessageBoxFn& show);
