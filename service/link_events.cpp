#include "service/link_events.h"

#include <array>
#include <atomic>
#include <string>

#include "service/event_log.h"
#include "service/exe_location.h"
#include "service/hot_path.h"
#include "service/instance.h"
#include "service/messages.h"
#include "tables/arrays_vars.h"
#include "watch/counters.h"

namespace {
// entries with an error event since their last answer; set and cleared on the service thread,
// atomic so that no other reader can ever see a torn value
std::array<std::atomic<bool>, kTableSize> erred{};

EventDevice DeviceOf(int index, const std::string& host, int port) {
  return EventDevice{ConnectionEntries(index), host + ":" + std::to_string(port & 0xFFFF)};
}
}  // namespace

void ReportLinkError(const ESocketError& error) {
  const TLinkOrigin& origin = error.Origin;
  if (origin.Tag < 0 || origin.Tag > kLastDevice) {
    GetEventLog().Write(ExecutableFileName(), EventType::Error, error.what());
    return;
  }
  GetEventLog().WriteForDevice(ExecutableFileName(), EventType::Error, error.what(),
                               DeviceOf(origin.Tag, origin.Host, origin.Port));
  erred[static_cast<size_t>(origin.Tag)].store(true, std::memory_order_relaxed);
}

HOT_PATH void LinkAnswered(int index) {
  std::atomic<bool>& flag = erred[static_cast<size_t>(index)];
  // one load on every reply; the event only on the first after an error
  if (!flag.load(std::memory_order_relaxed)) return;
  flag.store(false, std::memory_order_relaxed);
  const EventDevice device = DeviceOf(index, Devs[index].IP, Devs[index].Port);
  // a connection several entries share is named by them all: "Dev1+Dev2+Dev3"
  GetEventLog().WriteForDevice(ServiceName(), EventType::Information,
                               kDeviceRestored + ConnectionName(index) + " " + device.address, device);
}

void ResetLinkEvents() {
  for (auto& flag : erred) flag.store(false, std::memory_order_relaxed);
}
