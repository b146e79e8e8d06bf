#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <systemd/sd-daemon.h>

#include "platform/posix/posix_host.h"
#include "service/hot_path.h"
#include "watch/counters.h"

namespace {
// at most once a second, and at least four times within systemd's watchdog interval
constexpr std::chrono::milliseconds kKeepAliveSpacing{1000};

void Notify(const std::string& message) {
  if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, message.c_str());
}

std::chrono::steady_clock::duration KeepAliveSpacing() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return kKeepAliveSpacing;
  const std::chrono::microseconds quarter(usec / 4);
  return quarter < kKeepAliveSpacing ? std::chrono::steady_clock::duration(quarter)
                                     : std::chrono::steady_clock::duration(kKeepAliveSpacing);
}
}  // namespace

SystemdServiceHost::SystemdServiceHost() : keepAliveSpacing_(KeepAliveSpacing()) {}

void SystemdServiceHost::SetStatus(ServiceState state, uint32_t, uint32_t, uint32_t exitCode) {
  switch (state) {
    case ServiceState::StartPending:
      Notify("STATUS=Starting");
      break;
    case ServiceState::Running: {
      if (!startSucceeded_) {
        // no READY=1: systemd sees the process end before it was ready, a failed start
        Notify("STATUS=Start failed");
        break;
      }
      // reported on the service thread, which owns the link slots the figures read
      const std::string status = "STATUS=" + TrafficStatusText(TakeTrafficStatus());
      if (!readySent_) {
        readySent_ = true;
        Notify("READY=1\n" + status);
      } else {
        Notify(status);
      }
      break;
    }
    case ServiceState::StopPending:
      Notify("STOPPING=1\nSTATUS=Stopping");
      break;
    case ServiceState::Stopped:
      Notify("STATUS=Stopped, exit code " + std::to_string(exitCode));
      break;
  }
}

void SystemdServiceHost::Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SystemdServiceHost::StartFinished(bool succeeded) { startSucceeded_ = succeeded; }

HOT_PATH void SystemdServiceHost::KeepAlive() {
  // by time, not by passes: a pass that writes a long frame at a low baud rate lasts far longer than 20 ms
  const auto now = std::chrono::steady_clock::now();
  if (now - lastKeepAlive_ < keepAliveSpacing_) return;
  lastKeepAlive_ = now;
  Notify("WATCHDOG=1");
}
