#include "tables/arrays_vars.h"

#include "service/hot_path.h"
#include "watch/counters.h"
#include "watch/trace.h"

std::array<TDevs, kTableSize> Devs;
std::array<TSocket_DEV, kTableSize> Socket_DEV;

Bytes ComPortName;
Bytes ParityLetter;
int32_t BaudRateValue = 0;
int32_t LowLatency = 0;
Bytes RtuBuffer;
int32_t RequestTimeout = kDefaultRequestTimeout;
int32_t RetryInterval = kDefaultRetryInterval;
int32_t LinkTimeout = kDefaultLinkTimeout;
bool StartError = false;

bool IsServed(int index) {
  const TDevs& dev = Devs[index];
  return !dev.IP.empty() && dev.AddrTcp > 0 && (dev.AddrCom > 0 || index == 0);
}

HOT_PATH bool RequestSlot::Empty() const { return !waiting_.load(std::memory_order_acquire); }

HOT_PATH Bytes RequestSlot::Take(const std::atomic<uint8_t>* transId, uint8_t* seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transId && seen) *seen = transId->load(std::memory_order_relaxed);
  Bytes taken;
  taken.swap(frame_);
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

HOT_PATH Bytes TakeRequest(int index, uint8_t* seen) {
  return Socket_DEV[index].Request.Take(&Devs[index].TransId, seen);
}

void ResetTables() {
  for (auto& d : Devs) {
    d.IP.clear();
    d.AddrCom = 0;
    d.AddrTcp = 0;
    d.TransId.store(0);
    d.Port = 0;
  }
  for (auto& s : Socket_DEV) {
    s.Connected = false;
    s.Request.Clear();
    s.Reply.clear();
    s.ReplyOnLastConnection = false;
    s.RxBuf.clear();
    s.LastTime = 0;
    s.Socket.reset();
    s.Reconnect = false;
  }
  ComPortName.clear();
  ParityLetter.clear();
  BaudRateValue = 0;
  LowLatency = 0;
  SetTracing(false);
  ResetTraffic();
  RtuBuffer.clear();
  RequestTimeout = kDefaultRequestTimeout;
  RetryInterval = kDefaultRetryInterval;
  LinkTimeout = kDefaultLinkTimeout;
  StartError = false;
}
