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
  mutable std::mutex mutex_;
  Bytes frame_;
  double placedAt_ = 0;  // when frame_ was placed, in days
  // whether frame_ holds a request; written under the lock, read without it, so that
  // the link service's checks of 248 idle slots in every pass take no lock
  std::atomic<bool> waiting_{false};
};

// One link slot.
struct TSocket_DEV {
  bool Connected = false;                // the link socket is active
  RequestSlot Request;                   // Modbus TCP request waiting to be sent
  Bytes Reply;                           // complete reply waiting for the serial line
  bool ReplyOnLastConnection = false;    // Reply came on the latest connection: delivered after it closes
  Bytes RxBuf;                           // received bytes of an incomplete reply
  double LastTime = 0;                   // last connect attempt or send, in days; 0: none
  std::unique_ptr<TClientSocket> Socket; // the slot's own link socket, or none
  bool Reconnect = false;                // next service opens at once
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
