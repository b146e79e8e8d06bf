/*
 * Keeps the running traffic counts and turns them into the status line. The writing threads raise
 * the counters in Traffic. TakeTrafficStatus copies them, together with the port state and the
 * link slots, into a TrafficStatus, and TrafficStatusText builds the line from that copy alone, so
 * formatting touches no live state.
 */
#include "watch/counters.h"

#include "service/mb_ostrel.h"
#include "tables/arrays_vars.h"

namespace {
constexpr std::size_t kWaitingNamed = 3;  // waiting entries the status line names
constexpr std::size_t kConnectionEntriesNamed = 4;  // entries a shared connection's name lists
}

TrafficCounters Traffic;
SerialPortStatus PortStatus;

// The counters are listed by hand: one added to TrafficCounters must be added here too, or it
// keeps its old count. Add is a separate load and store, so a reset holds only if no writing
// thread is counting at that moment.
void ResetTraffic() {
  for (TrafficCounter* counter :
       {&Traffic.requests, &Traffic.forwarded, &Traffic.replies, &Traffic.rejected, &Traffic.droppedSerial,
        &Traffic.droppedLinks, &Traffic.exceptions, &Traffic.serialBytes, &Traffic.discarded, &Traffic.unserved})
    counter->Reset();
  // A plain struct with a string and no lock, so this belongs on the service thread.
  PortStatus = SerialPortStatus{};
}

std::string EntryName(int index) { return index == 0 ? "default device" : "Dev" + std::to_string(index); }

std::vector<std::string> ConnectionEntries(int link) {
  // A slot that is not its own connection's owner gives just its own name, so the list is not
  // empty.
  if (Devs[link].Link != link) return {EntryName(link)};
  std::vector<std::string> names;
  // Starting at the slot itself relies on the owner being the lowest entry that shares the
  // connection.
  for (int i = link; i <= kLastDevice; ++i)
    if (Devs[i].Link == link) names.push_back(EntryName(i));
  return names;
}

std::string ConnectionName(int link) {
  const std::vector<std::string> entries = ConnectionEntries(link);
  std::string name;
  for (std::size_t i = 0; i < entries.size() && i < kConnectionEntriesNamed; ++i) {
    if (i > 0) name += '+';
    name += entries[i];
  }
  // Six entries from Dev1 on give "Dev1+Dev2+Dev3+Dev4+2 more".
  if (entries.size() > kConnectionEntriesNamed)
    name += '+' + std::to_string(entries.size() - kConnectionEntriesNamed) + " more";
  return name;
}

TrafficStatus TakeTrafficStatus() {
  TrafficStatus status;
  status.requests = Traffic.requests.Value();
  status.forwarded = Traffic.forwarded.Value();
  status.replies = Traffic.replies.Value();
  status.rejected = Traffic.rejected.Value();
  // Two counters, because requests are dropped on two threads and each counter allows one writer.
  status.dropped = Traffic.droppedSerial.Value() + Traffic.droppedLinks.Value();
  status.exceptions = Traffic.exceptions.Value();
  status.exceptionsOn = GatewayExceptions == 1;
  status.port = PortStatus;
  status.serialBytes = Traffic.serialBytes.Value();
  status.discarded = Traffic.discarded.Value();
  status.unserved = Traffic.unserved.Value();
  for (int i = 0; i <= kLastDevice; ++i) {
    if (!IsServed(i)) continue;
    // links are counted by connection: entries that share one count once
    const bool connected = Socket_DEV[LinkOf(i)].Connected;
    // Dev1, Dev2 and Dev3 sharing slot 1 add one to served, at i = 1.
    if (LinkOf(i) == i) {
      ++status.served;
      if (connected) ++status.linksOpen;
    }
    // Waiting is counted by entry, not by connection: three entries waiting on one closed link
    // count three.
    if (!connected && !Socket_DEV[i].Request.Empty()) {
      ++status.waitingCount;
      if (status.waiting.size() < kWaitingNamed) status.waiting.push_back({i, Devs[i].IP, Devs[i].Port & 0xFFFF});
    }
  }
  return status;
}

namespace {
// The serial side, always the line's last part: "serial port open, 120 bytes received, 0 discarded, 0 requests
// for unserved addresses".
std::string SerialText(const TrafficStatus& s) {
  std::string text = "serial port ";
  // Lost is tested first, so it wins over the open flag.
  if (s.port.lost)
    text += "lost since " + s.port.lostSince + ", reopening";
  else
    text += s.port.open ? "open" : "closed";
  return text + ", " + std::to_string(s.serialBytes) + " bytes received, " + std::to_string(s.discarded) +
         " discarded, " + std::to_string(s.unserved) + " requests for unserved addresses";
}

// The figures of the links and the requests, and the first entries waiting on a closed link.
std::string LinkText(const TrafficStatus& s) {
  std::string text = "Running: " + std::to_string(s.linksOpen) + "/" + std::to_string(s.served) +
                     " links open, " + std::to_string(s.requests) + " requests, " + std::to_string(s.forwarded) +
                     " forwarded, " + std::to_string(s.replies) + " replies, " + std::to_string(s.rejected) +
                     " rejected, " + std::to_string(s.dropped) + " dropped";
  // only where they are on, so that the line stays as it was for sites that keep silence
  if (s.exceptionsOn) text += ", " + std::to_string(s.exceptions) + " gateway exceptions";
  if (s.waitingCount == 0) return text;
  text += "; waiting on a closed link: ";
  for (std::size_t i = 0; i < s.waiting.size(); ++i) {
    if (i > 0) text += ", ";
    text += EntryName(s.waiting[i].index) + " " + s.waiting[i].host + ":" + std::to_string(s.waiting[i].port);
  }
  // With five waiting and three named, this adds " and 2 more".
  if (s.waitingCount > static_cast<int>(s.waiting.size()))
    text += " and " + std::to_string(s.waitingCount - static_cast<int>(s.waiting.size())) + " more";
  return text;
}
}  // namespace

std::string TrafficStatusText(const TrafficStatus& s) { return LinkText(s) + "; " + SerialText(s); }
