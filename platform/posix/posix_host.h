#pragma once
// The Linux stand-ins for the service manager, the event log and the switches.

#include <chrono>
#include <string>
#include <vector>

#include "service/command_line.h"
#include "service/event_log.h"
#include "service/service_app.h"

// Event log on standard error: "<6>" or "<3>", the source, ": ", the text in UTF-8;
// one line per event, which journald files at that priority. An event about a device goes,
// under journald, straight to the journal instead, with the same text and priority and the
// device in the fields QUENLITH_ENTRY and QUENLITH_DEVICE; on standard error if that fails.
class StderrEventLog : public EventLog {
 public:
  StderrEventLog();
  void Write(const std::string& source, EventType type, const std::string& text) override;
  void WriteForDevice(const std::string& source, EventType type, const std::string& text,
                      const EventDevice& device) override;

 private:
  std::string journal_;  // the journal's socket; empty: standard error only
};

// The socket that takes journal entries: $QUENLITH_JOURNAL_SOCKET (tests), else journald's
// own when standard error is the journal's stream; empty when neither.
std::string JournalSocketPath();

// Windows-1251 bytes as UTF-8.
std::string Cp1251ToUtf8(const std::string& text);

// Status reports to systemd (sd_notify) when NOTIFY_SOCKET is set, real pauses.
// READY=1 only after a start that succeeded; WATCHDOG=1 from the passes of the main
// loop, spaced by time.
class SystemdServiceHost : public ServiceHost {
 public:
  SystemdServiceHost();
  void SetStatus(ServiceState state, uint32_t acceptedControls, uint32_t waitHintMs,
                 uint32_t exitCode) override;
  void Pause(int ms) override;
  void StartFinished(bool succeeded) override;
  void KeepAlive() override;

 private:
  bool startSucceeded_ = true;
  bool readySent_ = false;
  std::chrono::steady_clock::duration keepAliveSpacing_;
  std::chrono::steady_clock::time_point lastKeepAlive_{};
};

// Where the unit file goes: $QUENLITH_UNIT_DIR, else /etc/systemd/system.
std::string UnitDirectory();
// Why systemd could not take `exePath` as the program of a unit; empty when it can. Refused:
// a path that is not absolute, quotes, backslashes, control characters, bytes that are not
// UTF-8, Unicode noncharacters, ".." steps.
std::string UnitPathRefusal(const std::string& exePath);
// The unit that runs `exePath` as the service of `instance` (empty: the unnamed one); the
// path one that UnitPathRefusal() accepts. Only the two log files beside it are writable.
std::string UnitFileText(const std::string& exePath, const std::string& instance = std::string());
// The executable that the installed unit of `instance` runs; empty when there is none.
std::string InstalledExecutable(const std::string& instance);
// Writes and enables the unit of `instance`; refuses a path that UnitPathRefusal() refuses,
// before writing anything, and to replace a unit that runs another executable; raises
// std::runtime_error with the system's text or the refusal.
void InstallService(const std::string& exePath, const std::string& instance);
// Disables and removes the unit of `instance`; false when it is not installed; refuses to
// remove one that runs another executable than `exePath`; raises std::runtime_error with the
// system's text or the refusal.
bool UninstallService(const std::string& exePath, const std::string& instance);
// Carries out the switches: messages on standard output and standard error; the exit status.
int RunSwitches(const CommandSwitches& switches, const std::string& exePath);
