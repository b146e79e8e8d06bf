/*
 * Holds the device tables and settings that the rest of the gateway shares, and the request slot
 * through which a frame is handed to the link side. A slot keeps one frame with its sequence
 * number and placing time under a mutex, and mirrors "a frame waits" in an atomic flag, so that
 * Empty needs no lock. Take empties the slot, PutBack returns a frame that was taken, and Drop
 * removes one known by its number. ResetTables returns everything to its defaults and draws new
 * starting identifiers.
 */
#include "tables/arrays_vars.h"

#include <chrono>
#include <random>

#include "service/hot_path.h"

namespace {
// 2531, an odd number: multiples of it taken modulo 65536 do not repeat within 65536 slots, so the
// slots' starting identifiers all differ.
constexpr size_t kSlotIdSpacing = 0x9E3;
}

std::array<TDevs, kTableSize> Devs;
std::array<TSocket_DEV, kTableSize> Socket_DEV;

// These starting values are repeated in ResetTables; change both together.
Bytes ComPortName;
Bytes ParityLetter;
int32_t BaudRateValue = 0;
int32_t StopBitsValue = 1;
int32_t Rs485Mode = 0;
int32_t Rs485DelayBefore = 0;
int32_t Rs485DelayAfter = 0;
int32_t LowLatency = 0;
Bytes RtuBuffer;
int32_t RequestTimeout = kDefaultRequestTimeout;
int32_t RetryInterval = kDefaultRetryInterval;
int32_t LinkTimeout = kDefaultLinkTimeout;
int32_t GatewayExceptions = 0;
int32_t ReplyTimeout = kDefaultReplyTimeout;
int32_t SharedLinks = 0;
int32_t TraceValue = 0;
bool StartError = false;

// Entry 0 is the default device and needs no serial address of its own. `index` is not checked
// against the table's size.
bool IsServed(int index) {
  const TDevs& dev = Devs[index];
  return !dev.IP.empty() && dev.AddrTcp > 0 && (dev.AddrCom > 0 || index == 0);
}

// The acquire pairs with the release stores made under the mutex. The answer can be out of date at
// once, so a caller still has to allow for Take returning an empty frame.
HOT_PATH bool RequestSlot::Empty() const { return !waiting_.load(std::memory_order_acquire); }

HOT_PATH Bytes RequestSlot::Take(uint32_t* lineSeq, double* placedAt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Filled in even when the slot is empty, with the values of the last frame; only a non-empty
  // result makes them meaningful.
  if (lineSeq) *lineSeq = lineSeq_;
  if (placedAt) *placedAt = placedAt_;
  Bytes taken;
  taken.swap(frame_);
  // Cleared while the mutex is held, so that the flag and the frame change together for whoever
  // holds the lock.
  waiting_.store(false, std::memory_order_release);
  return taken;
}

Bytes RequestSlot::Peek() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void RequestSlot::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_.clear();
  waiting_.store(false, std::memory_order_release);
}

bool RequestSlot::Look(Waiting& waiting) const {
  // A quick way out without the lock. The frame can still be taken before the lock below, which
  // the length check then catches.
  if (Empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // a Modbus TCP request: six header bytes, the unit identifier, the function code
  if (frame_.size() < 8) return false;
  waiting.lineSeq = lineSeq_;
  waiting.placedAt = placedAt_;
  waiting.unit = static_cast<uint8_t>(frame_[6]);
  waiting.function = static_cast<uint8_t>(frame_[7]);
  return true;
}

uint16_t RequestSlot::DrawId() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the value before the step; after 65535 the count goes on from 0.
  return nextId_++;
}

bool RequestSlot::PutBack(const Bytes& frame, uint32_t lineSeq, double placedAt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request placed since the frame was taken wins: the older frame is refused and does not
  // overwrite it.
  if (!frame_.empty() || frame.empty()) return false;
  frame_ = frame;
  lineSeq_ = lineSeq;
  // The original placing time is restored, so a request put back does not look newly placed.
  placedAt_ = placedAt;
  waiting_.store(true, std::memory_order_release);
  return true;
}

bool RequestSlot::Drop(uint32_t lineSeq) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The number guards against dropping the wrong request: if the caller looked at number 7 and
  // number 8 has replaced it since, nothing is removed.
  if (frame_.empty() || lineSeq_ != lineSeq) return false;
  frame_.clear();
  waiting_.store(false, std::memory_order_release);
  return true;
}

uint8_t SerialAddressOf(int index, uint8_t unit) {
  // entries 1 to 247 take exactly the requests of their serial address; the default device
  // takes every other address unchanged
  return index == 0 ? unit : static_cast<uint8_t>(Devs[index].AddrCom & 0xFF);
}

void RequestSlot::SeedIds(uint16_t next) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextId_ = next;
}

HOT_PATH Bytes TakeRequest(int index, uint32_t* lineSeq, double* placedAt) {
  return Socket_DEV[index].Request.Take(lineSeq, placedAt);
}

// The sums wrap at 16 bits: from start 65000, slot 1 begins at 65000 + 2531 - 65536 = 1995.
void SeedTransIds(uint16_t start) {
  // slots apart by an odd step, so that two devices seldom share an identifier at once
  for (size_t i = 0; i < Socket_DEV.size(); ++i)
    Socket_DEV[i].Request.SeedIds(static_cast<uint16_t>(start + i * kSlotIdSpacing));
}

void SeedTransIds() {
  std::random_device entropy;
  // the clock too, where the library's device is a fixed sequence
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The clock's upper half is folded in as well, and the cast keeps the low 16 bits of the
  // mixture.
  SeedTransIds(static_cast<uint16_t>(entropy() ^ static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(ticks >> 32)));
}

// Most fields here are written without a lock, so no other thread may be using the tables during
// the call.
void ResetTables() {
  for (auto& d : Devs) {
    d.IP.clear();
    d.AddrCom = 0;
    d.AddrTcp = 0;
    d.TransId.store(0);
    d.Port = 0;
    d.ConnectDelay = 0;
    d.Rtu = false;
    d.Link = -1;
  }
  for (auto& s : Socket_DEV) {
    s.Connected = false;
    // Empties the slot but leaves its identifier counter, which SeedTransIds sets anew below.
    s.Request.Clear();
    s.Reply.clear();
    s.ReplyOnLastConnection = false;
    s.RxBuf.clear();
    s.LastTime = 0;
    s.Socket.reset();
    s.Reconnect = false;
    s.Awaiting = false;
    s.AwaitedId = 0;
    s.AwaitedSeq = 0;
    s.SentAt = 0;
    s.ReplyAt = 0;
    s.AttemptAt = 0;
    s.AwaitedBroadcast = false;
    s.AwaitedAddress = 0;
    s.AwaitedFrame.clear();
    s.Unsent.clear();
    s.UnsentFrom = 0;
    s.UnsentSeq = 0;
    s.UnsentSince = 0;
    s.UnsentEntry = 0;
    s.UnsentId = 0;
    s.UnsentGivenUp = false;
    s.RtuSent.clear();
    s.RtuReceivedAt = 0;
    s.Settling = false;
    s.SettleId = 0;
    s.SettleUntil = 0;
    s.LinkFailed = false;
    s.LinkErrored = false;
    s.RepliesOnConnection = 0;
    s.EmptyConnections = 0;
    s.OneTransaction = false;
    s.ClosingHere = false;
    s.Written.clear();
    s.WrittenPlacedAt = 0;
    s.SentAgain.clear();
    s.ConnectedAt = 0;
    s.Owed = false;
    s.OwedSeq = 0;
    s.OwedSince = 0;
    s.OwedAddress = 0;
    s.OwedFunction = 0;
  }
  SeedTransIds();
  ComPortName.clear();
  ParityLetter.clear();
  BaudRateValue = 0;
  StopBitsValue = 1;
  Rs485Mode = 0;
  Rs485DelayBefore = 0;
  Rs485DelayAfter = 0;
  LowLatency = 0;
  TraceValue = 0;
  RtuBuffer.clear();
  RequestTimeout = kDefaultRequestTimeout;
  RetryInterval = kDefaultRetryInterval;
  LinkTimeout = kDefaultLinkTimeout;
  GatewayExceptions = 0;
  ReplyTimeout = kDefaultReplyTimeout;
  SharedLinks = 0;
  StartError = false;
}
