#pragma once
// A link socket that records what was asked of it and lets a test fire its
// notifications, and a factory that makes such sockets.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "links/client_socket.h"

// Error number the fake reports for failed sends and reads (EPIPE).
constexpr int kFakeErrorCode = 32;
// Error number of a failed connection attempt (ECONNREFUSED).
constexpr int kFakeConnectErrorCode = 111;

class FakeSocket : public TClientSocket {
 public:
  // One answer to ReceiveBuf.
  struct Read {
    std::string bytes;  // handed out, at most `size` at a time
    int count = 0;      // returned when `bytes` is empty and the read does not fail
    bool fails = false; // the read fails: error notification, disconnect, raise
  };

  explicit FakeSocket(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeSocket() override {
    if (destroyed_) *destroyed_ = true;
    if (closesAtDestruction) *closesAtDestruction = closes;
  }

  bool Active() const override { return active; }
  void Open() override {
    ++opens;
    if (openRaises) throw ESocketError("open failed");
    if (!active) connecting = true;
  }
  void Close() override {
    ++closes;
    if (closeRaises) throw ESocketError("close failed");
    connecting = false;
    if (active) Disconnected();
  }
  bool Connecting() const override { return connecting; }
  void Abort() override {
    ++aborts;
    Close();
  }
  bool ConnectionOpen() const override { return connectionOpen; }
  bool StillOpen() override {
    ++looks;
    if (active && endWaiting) {
      endWaiting = false;
      FireDisconnect();
    }
    return connectionOpen;
  }
  long Unacknowledged() const override { return unacknowledged; }
  bool PathDead() const override { return pathDead; }
  int SendBuf(const std::string& data) override {
    if (!connectionOpen) return 0;
    sent.push_back(data);
    if (sendFails) {
      Fail(TErrorEvent::eeSend);
      throw ESocketError("Windows socket error: Broken pipe (32), on API 'send'");
    }
    return sendResult ? *sendResult : static_cast<int>(data.size());
  }
  int ReceiveBuf(char* buf, int size) override {
    readSizes.push_back(size);
    if (reads.empty()) return -1;
    Read& next = reads.front();
    if (next.fails) {
      reads.pop_front();
      Fail(TErrorEvent::eeReceive);
      throw ESocketError("Windows socket error: Broken pipe (32), on API 'recv'");
    }
    if (next.bytes.empty()) {
      const int count = next.count;
      reads.pop_front();
      return count;
    }
    const int n = std::min<int>(size, static_cast<int>(next.bytes.size()));
    std::memcpy(buf, next.bytes.data(), n);
    next.bytes.erase(0, n);
    if (next.bytes.empty()) reads.pop_front();
    return n;
  }

  // The connection is established: active, then the connect notification.
  void FireConnect() {
    connecting = false;
    active = connectionOpen = true;
    if (Handlers.OnConnect) Handlers.OnConnect(*this);
  }
  // The attempt failed, as a refused one does: the error notification alone.
  void FireConnectFailed(int code = kFakeConnectErrorCode) {
    connecting = false;
    errors.push_back(TErrorEvent::eeConnect);
    if (Handlers.OnError) Handlers.OnError(*this, TErrorEvent::eeConnect, code);
  }
  // The device closed the connection, or an attempt failed with a disconnect notification.
  void FireDisconnect() { Disconnected(); }
  // Data arrived: queues `bytes` and runs the read notification.
  void FireRead(const std::string& bytes) {
    reads.push_back({bytes, 0, false});
    FireReadNotification();
  }
  void FireReadNotification() {
    if (Handlers.OnRead) Handlers.OnRead(*this);
  }
  // The connection ended with an error: still active and open, but the next send fails.
  void EndWithError() {
    int code = 104;
    if (Handlers.OnError) Handlers.OnError(*this, TErrorEvent::eeDisconnect, code);
    sendFails = true;
  }

  bool active = false;
  bool connecting = false;  // an attempt is under way: set by Open, cleared by its outcome or Close
  bool connectionOpen = false;
  bool openRaises = false;
  bool closeRaises = false;
  bool sendFails = false;
  bool endWaiting = false;   // the device has closed in order; the next look finds it
  long unacknowledged = -1;  // what Unacknowledged reports
  bool pathDead = false;     // what PathDead reports
  int looks = 0;             // StillOpen calls
  const int* sendResult = nullptr;    // overrides the count SendBuf returns
  int opens = 0;
  int closes = 0;
  int aborts = 0;
  int* closesAtDestruction = nullptr;  // receives `closes` when the socket is destroyed
  std::vector<std::string> sent;      // every string handed to SendBuf
  std::vector<int> readSizes;         // the size of every ReceiveBuf call
  std::vector<TErrorEvent> errors;    // every error notification the fake ran
  std::deque<Read> reads;

 private:
  void Disconnected() {
    active = connectionOpen = connecting = false;
    if (Handlers.OnDisconnect) Handlers.OnDisconnect(*this);
  }
  void Fail(TErrorEvent kind) {
    int code = kFakeErrorCode;
    errors.push_back(kind);
    if (Handlers.OnError) Handlers.OnError(*this, kind, code);
    if (active) Disconnected();
  }

  bool* destroyed_;
};

class FakeFactory : public SocketFactory {
 public:
  std::unique_ptr<TClientSocket> Create() override {
    if (raises) throw ESocketError("no socket");
    auto socket = std::make_unique<FakeSocket>(destroyed);
    made.push_back(socket.get());
    return socket;
  }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {}

  bool raises = false;
  bool* destroyed = nullptr;       // given to every socket made
  std::vector<FakeSocket*> made;  // owned by their slots
};
