#pragma once
// The device table, the link slot table and the scalar globals that every
// subsystem of the gateway shares. They live for the whole process.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "links/client_socket.h"

// A counted string of 8-bit bytes; empty means "none".
using Bytes = std::string;

constexpr int kTableSize = 261;   // entries 0..260 exist, only 0..247 are used
constexpr int kLastDevice = 247;  // highest device index ever read or written

// Defaults of the link settings, which the globals also hold before any configuration is read.
constexpr int32_t kDefaultRequestTimeout = 3000;  // ms
constexpr int32_t kDefaultRetryInterval = 180;    // s
constexpr int32_t kDefaultLinkTimeout = 5000;     // ms

// One device entry.
struct TDevs {
  Bytes IP;                        // host of the device; empty: not served
  int32_t AddrCom = 0;             // serial slave address the master uses
  int32_t AddrTcp = 0;             // unit identifier on the TCP side
  std::atomic<uint8_t> TransId{0}; // low byte of the last placed request's id
  int32_t Port = 0;                // TCP port of the device
};

// The waiting request of a link slot: the one field the serial thread fills and
// the service thread takes, so every access holds the slot's own lock.
class RequestSlot {
 public:
  // True when no request waits.
  bool Empty() const;
  // Runs `fill` and stores its frame, placed at `placedAt` (days), in place of any request
  // still waiting; returns whether one was waiting and is replaced.
  template <class Fill>
  bool Put(double placedAt, Fill&& fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool replaced = !frame_.empty();
    frame_ = fill();
    placedAt_ = placedAt;
    waiting_.store(!frame_.empty(), std::memory_order_release);
    return replaced;
  }
  // Empties the slot when a request waits and `expired(placedAt)` says so; returns whether it did.
  template <class Expired>
  bool DropIf(Expired&& expired) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame_.empty() || !expired(placedAt_)) return false;
    frame_.clear();
    waiting_.store(false, std::memory_order_release);
    return true;
  }
  // Takes the waiting request (empty when none) and leaves the slot empty;
  // `transId`, when given, receives the entry's TransId read under the same lock.
  Bytes Take(const std::atomic<uint8_t>* transId = nullptr, uint8_t* seen = nullptr);
  // Copy of the waiting request, for inspection.
  Bytes Peek() const;
  void Clear();

 private:
  // whether frame_ holds a request; written under the lock, read without it, so that
  // the link service's checks of 248 idle slots in every pass take no lock. First, so that
  // it shares a cache line with the slot fields the pass looks at.
  std::atomic<bool> waiting_{false};
  double placedAt_ = 0;  // when frame_ was placed, in days
  Bytes frame_;
  mutable std::mutex mutex_;
};

// One link slot.
// What every pass looks at in each served slot (Connected, Reconnect, LastTime, Socket, whether
// Reply is empty, whether Request waits) comes first and shares the slot's first cache line: an
// idle pass over 248 slots then reads 248 lines, not three times as many.
struct alignas(64) TSocket_DEV {
  bool Connected = false;                // the link socket is active
  bool Reconnect = false;                // next service opens at once
  bool ReplyOnLastConnection = false;    // Reply came on the latest connection: delivered after it closes
  double LastTime = 0;                   // last connect attempt or send, in days; 0: none
  std::unique_ptr<TClientSocket> Socket; // the slot's own link socket, or none
  Bytes Reply;                           // complete reply waiting for the serial line
  RequestSlot Request;                   // Modbus TCP request waiting to be sent
  Bytes RxBuf;                           // received bytes of an incomplete reply
};

extern std::array<TDevs, kTableSize> Devs;
extern std::array<TSocket_DEV, kTableSize> Socket_DEV;

extern Bytes ComPortName;      // serial port name; empty: no port is opened
extern Bytes ParityLetter;     // parity letter as configured
extern int32_t BaudRateValue;  // baud rate as configured
extern int32_t LowLatency;     // 1: the main loop wakes on work instead of pausing
extern Bytes RtuBuffer;        // serial bytes since the last frame or discard
extern int32_t RequestTimeout; // ms a request may wait unsent; 0 or less: no limit
extern int32_t RetryInterval;  // s after which a waiting request reopens a link; at least 1
extern int32_t LinkTimeout;    // ms a link may leave data unacknowledged; 0 or less: the system's limit
extern bool StartError;        // the start failed

// An entry the main loop serves: a host, a positive unit identifier, and a serial address or index 0.
bool IsServed(int index);

// Puts every table entry and global back to its process-start value.
void ResetTables();

// Takes slot `index`'s request; the entry's TransId, read under the slot's lock, goes to `seen`.
Bytes TakeRequest(int index, uint8_t* seen = nullptr);
