#pragma once
// Live traffic counters of the gateway, read by the status report. Each counter has
// one writing thread, so counting is a plain load and store: no lock and no locked
// instruction on the request and reply paths.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A count that one thread raises and any thread reads.
class TrafficCounter {
 public:
  // Adds one; only ever called from the counter's one writing thread.
  void Add() { value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  // Adds `n`; the same thread only.
  void Add(uint64_t n) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void Reset() { value_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The counters, each with the thread that writes it.
struct TrafficCounters {
  TrafficCounter requests;       // request frames recognised on the serial line (serial side)
  TrafficCounter forwarded;      // requests handed to a device link (service thread)
  TrafficCounter replies;        // replies written to the serial line (service thread)
  TrafficCounter rejected;       // replies not accepted (service thread)
  TrafficCounter droppedSerial;  // requests dropped as they arrived (serial side)
  TrafficCounter droppedLinks;   // requests dropped by the link service (service thread)
  TrafficCounter exceptions;     // the gateway's own exception replies written (service thread)
  TrafficCounter serialBytes;    // bytes received on the serial line (serial side)
  TrafficCounter discarded;      // serial bytes that left RtuBuffer without forming a request (serial side)
  TrafficCounter unserved;       // requests for an address no served entry takes (serial side)
};

extern TrafficCounters Traffic;

// The serial port as the status report shows it; written and read on the service thread.
struct SerialPortStatus {
  bool open = false;      // open and delivering
  bool lost = false;      // failed while running, being opened again
  std::string lostSince;  // when it failed, "dd.mm.yyyy hh:mm:ss"
};

extern SerialPortStatus PortStatus;

// Puts every counter back to 0, and the port as before its first opening.
void ResetTraffic();

// A served entry with a request waiting while its link is not open.
struct WaitingEntry {
  int index = 0;
  std::string host;
  int port = 0;
};

// The counters and the links as the status report shows them.
struct TrafficStatus {
  uint64_t requests = 0;
  uint64_t forwarded = 0;
  uint64_t replies = 0;
  uint64_t rejected = 0;
  uint64_t dropped = 0;
  uint64_t exceptions = 0;
  bool exceptionsOn = false;          // Gateway_Exceptions=1: the line counts them
  int linksOpen = 0;                  // connections open (an entry's own, or one it shares)
  int served = 0;                     // connections of the served entries
  std::vector<WaitingEntry> waiting;  // the first few served entries waiting on a closed link
  int waitingCount = 0;               // all of them
  SerialPortStatus port;              // the port's state at the last pass
  uint64_t serialBytes = 0;           // bytes received on the serial line
  uint64_t discarded = 0;             // of them, those that formed no request
  uint64_t unserved = 0;              // requests for an address no served entry takes
};

// The present figures; reads the link slots, so only on the service thread.
TrafficStatus TakeTrafficStatus();
// The status line's text, e.g. "Running: 3/5 links open, 12 requests, ...; serial port open, ...".
std::string TrafficStatusText(const TrafficStatus& status);
// "Dev5", or "default device" for entry 0.
std::string EntryName(int index);
// The entries on slot `link`'s connection: "Dev5" alone, "Dev1+Dev2+Dev3" when shared, the
// first few and a count of the rest when many share it.
std::string ConnectionName(int link);
// Every entry on slot `link`'s connection, lowest first: {"Dev5"} alone, all of them when shared.
std::vector<std::string> ConnectionEntries(int link);
