#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <systemd/sd-daemon.h>

#include "platform/posix/posix_host.h"

namespace {
void Notify(const std::string& message) {
  if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, message.c_str());
}
}  // namespace

void SystemdServiceHost::SetStatus(ServiceState state, uint32_t, uint32_t, uint32_t exitCode) {
  switch (state) {
    case ServiceState::StartPending:
      Notify("STATUS=Starting");
      break;
    case ServiceState::Running:
      if (!readySent_) {
        readySent_ = true;
        Notify("READY=1\nSTATUS=Running");
      } else {
        Notify("STATUS=Running\nWATCHDOG=1");
      }
      break;
    case ServiceState::StopPending:
      Notify("STOPPING=1\nSTATUS=Stopping");
      break;
    case ServiceState::Stopped:
      Notify("STATUS=Stopped, exit code " + std::to_string(exitCode));
      break;
  }
}

void SystemdServiceHost::Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
