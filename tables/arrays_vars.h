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
constexpr int32_t kDefaultRequestTimeout = 900;   // ms, under the usual master time-out of 1000
constexpr int32_t kDefaultRetryInterval = 180;    // s
constexpr int32_t kDefaultLinkTimeout = 5000;     // ms
constexpr int32_t kDefaultReplyTimeout = 900;     // ms, under the usual master time-out of 1000
constexpr int32_t kShortestReplyTimeout = 50;     // ms

// One device entry.
struct TDevs {
  Bytes IP;                        // host of the device; empty: not served
  int32_t AddrCom = 0;             // serial slave address the master uses
  int32_t AddrTcp = 0;             // unit identifier on the TCP side
  std::atomic<uint16_t> TransId{0}; // transaction identifier of the last placed request
  int32_t Port = 0;                // TCP port of the device
  int32_t ConnectDelay = 0;        // ms after a connection opens before anything is sent on it
  bool Rtu = false;                // Protocol=RTU: RTU frames over the connection, no Modbus TCP header
  // The entry whose connection carries this one's requests when several share one
  // (Shared_Links=1), itself included; -1: a connection of its own.
  int32_t Link = -1;
};

// The waiting request of a link slot: the one field the serial thread fills and
// the service thread takes, so every access holds the slot's own lock. The slot also
// counts out its transaction identifiers, under the same lock.
class RequestSlot {
 public:
  // True when no request waits.
  bool Empty() const;
  // Runs `fill` with the slot's next transaction identifier and stores the frame it returns,
  // placed at `placedAt` (days) as the serial line's request number `lineSeq`, in place of
  // any request still waiting; returns whether one was waiting and is replaced, and when that
  // one was placed in `replacedPlacedAt`, when given.
  template <class Fill>
  bool Put(double placedAt, uint32_t lineSeq, Fill&& fill, double* replacedPlacedAt = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool replaced = !frame_.empty();
    if (replaced && replacedPlacedAt) *replacedPlacedAt = placedAt_;
    frame_ = fill(nextId_++);
    placedAt_ = placedAt;
    lineSeq_ = lineSeq;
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
  // Places `frame`, a request taken from this slot that never reached its device, back as the
  // serial line's request `lineSeq`, placed at `placedAt`, with its own identifier; only into an
  // empty slot, as a newer request supersedes it. Returns whether it did.
  bool PutBack(const Bytes& frame, uint32_t lineSeq, double placedAt);
  // Takes the waiting request (empty when none) and leaves the slot empty; `lineSeq` and
  // `placedAt`, when given, receive its request number on the serial line and when it was placed.
  Bytes Take(uint32_t* lineSeq = nullptr, double* placedAt = nullptr);
  // The waiting request's request number on the serial line, when it was placed, and its first
  // bytes after the Modbus TCP header (unit identifier, function code); false when none waits.
  struct Waiting {
    uint32_t lineSeq = 0;
    double placedAt = 0;
    uint8_t unit = 0;
    uint8_t function = 0;
  };
  bool Look(Waiting& waiting) const;
  // Empties the slot when the request waiting is the serial line's request `lineSeq`.
  bool Drop(uint32_t lineSeq);
  // Copy of the waiting request, for inspection.
  Bytes Peek() const;
  void Clear();
  // Where the identifier count goes on from.
  void SeedIds(uint16_t next);
  // Counts out the next identifier for a request placed in another slot that shares this
  // slot's connection: the requests on one connection then never share an identifier.
  uint16_t DrawId();

 private:
  // whether frame_ holds a request; written under the lock, read without it, so that
  // the link service's checks of 248 idle slots in every pass take no lock. First, so that
  // it shares a cache line with the slot fields the pass looks at.
  std::atomic<bool> waiting_{false};
  uint16_t nextId_ = 0;  // the next request's transaction identifier
  uint32_t lineSeq_ = 0; // frame_'s request number on the serial line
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
  // The request in flight, on the service thread alone.
  bool Awaiting = false;                 // a request went out and its reply may still come
  uint16_t AwaitedId = 0;                // its transaction identifier
  uint32_t AwaitedSeq = 0;               // its request number on the serial line
  double SentAt = 0;                     // when it went out, in days
  double ReplyAt = 0;                    // when Reply arrived, in days
  double AttemptAt = 0;                  // when the connection attempt under way began, in days
  bool AwaitedBroadcast = false;         // it went to serial address 0: never answered on the line
  uint8_t AwaitedAddress = 0;            // the serial address the master used: its answer goes back under it
  Bytes AwaitedFrame;                    // it as an RTU frame (unit identifier, PDU, CRC): what its reply must answer
  // A request the link took only part of: the rest goes out before anything else.
  Bytes Unsent;                          // the whole request; empty: none
  size_t UnsentFrom = 0;                 // where its rest begins
  uint32_t UnsentSeq = 0;                // its request number on the serial line
  int UnsentEntry = 0;                   // the entry whose request it is
  uint16_t UnsentId = 0;                 // its transaction identifier
  bool UnsentGivenUp = false;            // given up while still being handed over: it settles once sent
  double UnsentSince = 0;                // when its send began, in days
  bool LinkFailed = false;               // the last connection attempt failed; cleared by a connect
  bool LinkErrored = false;              // the connection under way met an error; cleared by a connect
  int RepliesOnConnection = 0;           // complete replies received on the connection under way
  int EmptyConnections = 0;              // connections in a row the device closed without a reply
  // The device ended a connection after its first reply: it takes one transaction per
  // connection, so every request goes out on a fresh connection.
  bool OneTransaction = false;
  bool ClosingHere = false;              // the gateway itself is closing the connection
  // The request in flight as it went out on the connection, for sending it again on a fresh
  // connection when the device closed the one it went out on before receiving any of it.
  Bytes Written;
  double WrittenPlacedAt = 0;            // when it was placed, in days
  Bytes SentAgain;                       // the request last sent again: never a second time
  double ConnectedAt = 0;                // when the connection under way opened, in days
  // An RTU connection (Protocol=RTU): the frame in flight, or given up and still settling,
  // which its reply must match.
  Bytes RtuSent;
  double RtuReceivedAt = 0;              // when bytes last came on the RTU connection, in days
  // A request given up while in flight holds its connection until it is settled: nothing new
  // goes out on it until its late reply has come and been dropped, or until SettleUntil, when
  // the connection is reset so that the device drops what it still holds.
  bool Settling = false;
  uint16_t SettleId = 0;                 // the given-up request's transaction identifier
  double SettleUntil = 0;                // in days
  // The master's request this slot owes an answer (reply or gateway exception), on the service thread.
  bool Owed = false;
  uint32_t OwedSeq = 0;                  // its request number on the serial line
  double OwedSince = 0;                  // when it was recognised, in days
  uint8_t OwedAddress = 0;               // the serial address the master used
  uint8_t OwedFunction = 0;              // its function code
};

extern std::array<TDevs, kTableSize> Devs;
extern std::array<TSocket_DEV, kTableSize> Socket_DEV;

extern Bytes ComPortName;      // serial port name; empty: no port is opened
extern Bytes ParityLetter;     // parity letter as configured
extern int32_t BaudRateValue;  // baud rate as configured
extern int32_t StopBitsValue;  // stop bits as configured
extern int32_t Rs485Mode;      // 1: the port's own RS-485 direction control; otherwise DTR and RTS off
extern int32_t Rs485DelayBefore;  // ms RTS goes on before a send, as configured
extern int32_t Rs485DelayAfter;   // ms RTS stays on after a send, as configured
extern int32_t LowLatency;     // 1: the main loop wakes on work instead of pausing
extern Bytes RtuBuffer;        // serial bytes since the last frame or discard
extern int32_t RequestTimeout; // ms a request may wait unsent; 0 or less: no limit
extern int32_t RetryInterval;  // s after which a waiting request reopens a link; at least 1
extern int32_t LinkTimeout;    // ms a link may leave data unacknowledged; 0 or less: the system's limit
extern int32_t GatewayExceptions;  // 1: the master gets the gateway's exception replies instead of silence
extern int32_t ReplyTimeout;   // ms after a request is recognised without a reply written: exception 0x0B
extern int32_t SharedLinks;    // 1: entries with the same host, port and protocol share one connection
extern int32_t TraceValue;     // the key Trace as configured; 1: the frame trace is wanted
extern bool StartError;        // the start failed

// An entry the main loop serves: a host, a positive unit identifier, and a serial address or index 0.
bool IsServed(int index);
// The slot whose connection carries entry `index`'s requests: its own, or the first entry of
// those sharing one connection.
inline int LinkOf(int index) { return Devs[index].Link >= 0 ? Devs[index].Link : index; }

// Puts every table entry and global of the tables back to its process-start value.
void ResetTables();

// Takes slot `index`'s request; its request number on the serial line goes to `lineSeq`, when
// it was placed to `placedAt`.
Bytes TakeRequest(int index, uint32_t* lineSeq = nullptr, double* placedAt = nullptr);
// The serial address a request for entry `index` with unit identifier `unit` came from.
uint8_t SerialAddressOf(int index, uint8_t unit);
// Starts every slot's transaction identifier count afresh: from a value of this process's
// own, so that a device never sees the identifiers of the run before, or (tests) from `start`.
void SeedTransIds();
void SeedTransIds(uint16_t start);
