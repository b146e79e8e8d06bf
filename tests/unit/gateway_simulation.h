#pragma once
// The whole gateway in one deterministic simulation, in simulated time: the service module
// with its main loop in either pacing, a master on the serial line and Modbus TCP and RTU
// over TCP devices behind simulated sockets, the keys drawn at random.
//
// The master sends requests of every function code whose length the code states, their data
// often holding whole valid frames, cut into pieces with pauses of up to 100 ms between them
// (far beyond the quiet time), and gives up after a time-out of its own, in random relation to
// the gateway's limits, sending its next request the instant it does. Now and then a burst of
// line noise falls between requests. Each device works on one request at a time, and answers
// slowly, late, never, twice, with bytes trailing, with its PDU cut short or empty, closes
// the connection after a reply or resets it, or freezes for seconds and resumes. Some take one
// transaction per connection: they read one request on it, answer, and close it, with the
// answer or up to 100 ms later, leaving unread what came meanwhile (their close then a reset).
//
// The properties, with no assumption on the timing:
//   - every request a device receives is byte for byte a request the master sent, received once;
//   - every frame written to the line is the device's whole answer to the master's latest
//     request, or a gateway exception for it, and at most one frame answers a request;
//   - a device working one request at a time takes up no request later than Request_Timeout
//     plus the time it takes to answer one after the master sent it (time it spent frozen aside);
//   - a device frozen and then resumed takes up at most one request that reached it while it
//     was frozen;
//   - on a line without noise, a request for a device that answers every request well within
//     every time-out is answered; of a device that takes one transaction per connection and
//     closes it some time after its answer, all but at most one such request (the gateway
//     learns from the first connection it closes that it must give each request a fresh one).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frames/gateway_exceptions.h"
#include "frames/ostrel_obmen.h"
#include "links/client_socket.h"
#include "service/event_log.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/mb_ostrel.h"
#include "tables/date_time.h"
#include "tests/unit/hex.h"
#include "watch/trace.h"

namespace gateway_sim {

// Where the choices come from: a number below `bound` (at least 1).
using Choose = std::function<uint32_t(uint32_t bound)>;

struct Options {
  int transactions = 400;  // master requests to send
  std::string directory;   // where the configuration file is written
  bool trace = false;      // the frame trace and the master's frames to standard error
};

struct Figures {
  std::string keys;               // the configuration, in words
  long transactions = 0;          // master requests sent
  long answered = 0;              // of them answered by the device's answer
  long exceptions = 0;            // of them answered by a gateway exception
  long hidden = 0;                // requests whose data held a whole valid frame
  long longPauses = 0;            // pauses inside a request longer than the quiet time
  long bursts = 0;                // noise bursts between requests
  long received = 0;              // requests the devices received
  long takenUp = 0;               // requests the devices took up
  long misbehaviours = 0;         // device answers that were late, broken, doubled, ... or none
  long freezes = 0;
  long resets = 0;                // connections the devices reset
  long oneTransaction = 0;        // devices that take one transaction per connection
  long sentAgain = 0;             // requests the gateway sent again on a fresh connection
  long learningMisses = 0;        // prompt requests lost before the gateway learnt a device closes
  long closedOnUnread = 0;        // connections a device closed with a request unread, so reset
  long prompt = 0;                // requests that had to be answered: no noise, a prompt device
  double longestWaitMs = 0;       // the longest a request waited from the master to its take-up
  double waitBoundMs = 0;         // what the property allows for it
  std::string failure;            // empty while the properties hold

  // Adds the counts of another run; the longest wait is the longer one's, with its bound.
  void Add(const Figures& f) {
    transactions += f.transactions;
    answered += f.answered;
    exceptions += f.exceptions;
    hidden += f.hidden;
    longPauses += f.longPauses;
    bursts += f.bursts;
    received += f.received;
    takenUp += f.takenUp;
    misbehaviours += f.misbehaviours;
    freezes += f.freezes;
    resets += f.resets;
    oneTransaction += f.oneTransaction;
    sentAgain += f.sentAgain;
    learningMisses += f.learningMisses;
    closedOnUnread += f.closedOnUnread;
    prompt += f.prompt;
    if (f.longestWaitMs > longestWaitMs) {
      longestWaitMs = f.longestWaitMs;
      waitBoundMs = f.waitBoundMs;
    }
  }
};

namespace detail {

constexpr int64_t kUs = 1;
constexpr int64_t kMs = 1000 * kUs;
constexpr double kBaseDay = 46000.0;  // the simulated clock's start, in days

inline uint8_t At(const Bytes& b, size_t i) { return static_cast<uint8_t>(b[i]); }
inline unsigned Word(const Bytes& b, size_t i) { return (static_cast<unsigned>(At(b, i)) << 8) | At(b, i + 1); }
inline void PutWord(Bytes& b, unsigned w) {
  b.push_back(static_cast<char>((w >> 8) & 0xFF));
  b.push_back(static_cast<char>(w & 0xFF));
}
inline Bytes Sealed(const Bytes& body) { return body + CRC16(body); }

// The events of the simulated world, in the order of their time, then of their scheduling.
class Clock {
 public:
  int64_t now = 0;  // µs
  void At(int64_t at, std::function<void()> fn) { events_.push({std::max(at, now), seq_++, std::move(fn)}); }
  // Runs the events up to `until`, or only up to the first after which `stop` says so.
  void RunUntil(int64_t until, const std::function<bool()>& stop = nullptr) {
    while (!events_.empty() && events_.top().at <= until) {
      Event e = events_.top();
      events_.pop();
      now = e.at;
      e.fn();
      if (stop && stop()) return;
    }
    now = std::max(now, until);
  }
  double Days() const { return kBaseDay + static_cast<double>(now) / 1000.0 * kMillisecond; }
  size_t Pending() const { return events_.size(); }

 private:
  struct Event {
    int64_t at;
    uint64_t seq;
    std::function<void()> fn;
    bool operator<(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Event> events_;
  uint64_t seq_ = 0;
};

// The device's answer to a request's PDU (function code first), as a conforming device gives it.
inline Bytes AnswerPdu(const Bytes& pdu, uint8_t unit) {
  const uint8_t code = At(pdu, 0);
  Bytes out(1, static_cast<char>(code));
  auto value = [&](unsigned i) { return static_cast<unsigned>((unit * 7919u + i * 31u + 0x1234u) & 0xFFFF); };
  switch (code) {
    case 1: case 2: {
      const unsigned q = Word(pdu, 3), first = Word(pdu, 1);
      const unsigned count = (q + 7) / 8;
      out.push_back(static_cast<char>(count));
      for (unsigned i = 0; i < count; ++i) out.push_back(static_cast<char>(value(first + i) & 0xFF));
      return out;
    }
    case 3: case 4: case 23: {
      const unsigned q = Word(pdu, 3), first = Word(pdu, 1);
      out.push_back(static_cast<char>(2 * q));
      for (unsigned i = 0; i < q; ++i) PutWord(out, value(first + i));
      return out;
    }
    case 5: case 6: case 15: case 16:
      return pdu.substr(0, 5);
    case 7:
      out.push_back(static_cast<char>(value(unit) & 0xFF));
      return out;
    case 8: case 22:
      return pdu;  // the request echoed
    case 11:
      PutWord(out, 0);
      PutWord(out, value(3));
      return out;
    case 12: case 17: case 20: {
      const unsigned count = 3 + unit % 5;
      out.push_back(static_cast<char>(count));
      for (unsigned i = 0; i < count; ++i) out.push_back(static_cast<char>(value(i) & 0xFF));
      return out;
    }
    case 21:
      return pdu;  // the request echoed
    case 24: {
      const unsigned n = 2;
      PutWord(out, 2 + 2 * n);
      PutWord(out, n);
      for (unsigned i = 0; i < n; ++i) PutWord(out, value(Word(pdu, 1) + i));
      return out;
    }
    case 43: {
      out += Bytes{0x0E, static_cast<char>(At(pdu, 2)), 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'S', 'i', 'm'};
      return out;
    }
    default:
      return Bytes{static_cast<char>(code | 0x80), 0x01};
  }
}

// ---------------------------------------------------------------------------------------------
// The master's requests.

class Requests {
 public:
  Requests(Choose& choose, std::vector<uint8_t> addresses) : choose_(choose), addresses_(std::move(addresses)) {}

  // One request (with its CRC) numbered `n`; `hidden` tells whether its data hold a whole frame.
  Bytes Make(uint32_t n, bool& hidden) {
    hidden = false;
    static const uint8_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43, 3, 3, 16, 16};
    const uint8_t code = kCodes[choose_(sizeof kCodes)];
    Bytes body{static_cast<char>(Address()), static_cast<char>(code)};
    const unsigned nonce = n & 0xFFFF;
    size_t dataAt = 0, room = 0;
    // a byte count, then that many bytes of data
    auto counted = [&](size_t count) {
      room = count;
      body.push_back(static_cast<char>(count));
      dataAt = body.size();
      Random(body, count);
    };
    switch (code) {
      case 1: case 2: PutWord(body, nonce); PutWord(body, 1 + choose_(2000)); break;
      case 3: case 4: PutWord(body, nonce); PutWord(body, 1 + choose_(125)); break;
      case 5: PutWord(body, nonce); PutWord(body, choose_(2) ? 0xFF00 : 0); break;
      case 6: PutWord(body, nonce); PutWord(body, choose_(0x10000)); break;
      case 7: case 11: case 12: case 17: break;
      case 8: PutWord(body, 1 + choose_(20)); PutWord(body, nonce); break;
      case 22: PutWord(body, nonce); PutWord(body, choose_(0x10000)); PutWord(body, choose_(0x10000)); break;
      case 24: PutWord(body, nonce); break;
      case 43: body += Bytes{0x0E, static_cast<char>(1 + choose_(4)), static_cast<char>(nonce & 0xFF)}; break;
      case 15: {
        PutWord(body, nonce);
        const size_t bytes = 1 + choose_(60);
        PutWord(body, static_cast<unsigned>(bytes * 8 - choose_(8)));
        counted(bytes);
        break;
      }
      case 16: {
        PutWord(body, nonce);
        const unsigned q = 1 + choose_(choose_(3) == 0 ? 123 : 40);
        PutWord(body, q);
        counted(2 * q);
        break;
      }
      case 20: case 21:
        room = 6 + choose_(60);
        body.push_back(static_cast<char>(room + 1));
        body.push_back(0x06);
        dataAt = body.size();
        PutWord(body, nonce);
        Random(body, room - 2);
        break;
      case 23: {
        PutWord(body, nonce);
        PutWord(body, 1 + choose_(125));
        PutWord(body, choose_(0x10000));
        const unsigned q = 1 + choose_(60);
        PutWord(body, q);
        counted(2 * q);
        break;
      }
      default: break;
    }
    // often a whole valid request for a served address inside the data
    if (room > 0 && choose_(2) == 0) {
      const Bytes inner = Inner();
      const size_t from = code == 20 || code == 21 ? dataAt + 2 : dataAt;
      const size_t end = dataAt + room;
      if (from + inner.size() <= end) {
        const size_t at = from + choose_(static_cast<uint32_t>(end - from - inner.size() + 1));
        body.replace(at, inner.size(), inner);
        hidden = true;
      }
    }
    return Sealed(body);
  }

  // Bytes that are never a served address: line noise holds no request of its own.
  Bytes Noise() {
    Bytes out(1 + choose_(12), '\0');
    for (char& c : out) {
      uint8_t b = static_cast<uint8_t>(choose_(256));
      // 255 is no slave's address
      if (std::find(addresses_.begin(), addresses_.end(), b) != addresses_.end()) b = 0xFF;
      c = static_cast<char>(b);
    }
    return out;
  }

 private:
  uint8_t Address() { return addresses_[choose_(static_cast<uint32_t>(addresses_.size()))]; }
  void Random(Bytes& out, size_t count) {
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(choose_(256)));
  }
  Bytes Inner() {
    switch (choose_(3)) {
      case 0: return Sealed(Bytes{static_cast<char>(Address()), 0x06, 0x00, 0x01, 0x00, static_cast<char>(0xFF)});
      case 1: return Sealed(Bytes{static_cast<char>(Address()), 0x03, 0x00, 0x00, 0x00, 0x02});
      default: return Sealed(Bytes{static_cast<char>(Address()), 0x05, 0x00, 0x07, static_cast<char>(0xFF), 0x00});
    }
  }

  Choose& choose_;
  std::vector<uint8_t> addresses_;
};

// ---------------------------------------------------------------------------------------------
// The world: the serial line and its master, the sockets and the devices.

struct DeviceSpec {
  int port = 0;
  bool rtu = false;
  int64_t answerUs = 0;    // the time it takes for a request
  int misbehaveIn = 0;     // one request in this many meets a misbehaviour (0: never)
  bool freezes = false;
  // one transaction per connection: 0 no, 1 the device closes with its answer, 2 closeAfterUs after it
  int oneTransaction = 0;
  int64_t closeAfterUs = 0;
};

class World;

// One device behind one port: it works on one request at a time, in the order they came.
class Device {
 public:
  Device(World& world, DeviceSpec spec) : world_(world), spec_(spec) {}
  const DeviceSpec& Spec() const { return spec_; }
  bool Refusing() const { return false; }
  int Accept();
  void Receive(int conn, const Bytes& bytes);
  // The gateway ended the connection: in order (what it sent is still read) or with a reset.
  void Ended(int conn, bool reset);
  void Freeze(int64_t forUs);

  struct Queued {
    int conn;
    Bytes request;     // as received, framing included
    Bytes pdu;         // function code first
    uint8_t unit;
    uint16_t tid;
    int64_t at;        // arrival
    bool duringFreeze;
  };

 private:
  void TryNext();
  void Finish(const Queued& q);
  void Send(int conn, const Bytes& bytes, int64_t delay);

  // One transaction per connection: connection `conn` closes `afterUs` after the answer sent now.
  void CloseAfterAnswer(int conn, int64_t afterUs);

  World& world_;
  DeviceSpec spec_;
  std::map<int, bool> open_;  // connection, open from the device's side
  std::map<int, bool> read_;  // one transaction per connection: its request has been read
  std::map<int, size_t> unread_;  // bytes its system took on the connection that it never reads
  std::deque<Queued> queue_;
  bool busy_ = false;
  int64_t frozenUntil_ = 0;
  int64_t frozenSince_ = -1;
  std::vector<std::pair<int64_t, int64_t>> frozen_;  // every freeze, from and until
  bool resumedCheck_ = false;
  int takenSinceResume_ = 0;
};

class SimSocket;

class World {
 public:
  World(Choose& choose) : choose(choose) {}
  Choose& choose;
  Clock clock;
  Figures figures;
  std::string failure;
  int lowLatency = 0;
  int64_t requestTimeoutUs = 0;
  int64_t masterTimeoutUs = 0;
  std::map<int, std::unique_ptr<Device>> devices;  // by port
  std::map<int, std::map<uint8_t, uint8_t>> serialOf;  // port -> unit -> serial address
  std::map<uint8_t, uint8_t> serialToUnit;             // serial address -> unit identifier
  std::set<uint8_t> prompt;  // serial addresses of devices that answer every request well in time
  // prompt requests each port may leave unanswered: a device closing some time after its answer
  // loses the one request sent on its first connection after that answer
  std::map<int, int> missesAllowed;
  bool noisyLine = false;    // noise bursts fall between requests
  std::vector<std::function<void()>> notes;        // socket notifications waiting for the pass
  bool woken = false;
  int nextConn = 1;
  std::map<int, SimSocket*> socketOfConn;

  // what the master sent, by its body (address and PDU): index, time its last byte went out
  struct Sent {
    Bytes frame;
    int64_t at = 0;
    int received = 0;
    bool unique = true;
  };
  std::vector<Sent> sent;
  std::map<Bytes, size_t> sentByBody;

  void Fail(const std::string& why) {
    if (failure.empty()) failure = "at " + std::to_string(clock.now / 1000) + " ms: " + why;
  }
  int64_t Jitter(int64_t most) { return static_cast<int64_t>(choose(static_cast<uint32_t>(most + 1))); }

  // A request reached a device: it must be one the master sent, and reach a device once.
  void DeviceReceived(int port, const Bytes& pdu, uint8_t unit) {
    ++figures.received;
    auto byPort = serialOf.find(port);
    if (byPort == serialOf.end() || !byPort->second.count(unit)) {
      Fail("a device received a request for unit " + std::to_string(unit) + " it does not serve: " + ToHex(pdu));
      return;
    }
    const Bytes body = Bytes(1, static_cast<char>(byPort->second[unit])) + pdu;
    auto found = sentByBody.find(body);
    if (found == sentByBody.end()) {
      Fail("a device received a request the master never sent: " + ToHex(body));
      return;
    }
    Sent& s = sent[found->second];
    if (++s.received > 1 && s.unique) Fail("a device received a request twice: " + ToHex(body));
  }
  // A device took a request up: not later than the limit after the master sent it.
  void TakenUp(const Device& device, const Bytes& pdu, uint8_t unit, int64_t frozenUs) {
    ++figures.takenUp;
    const Bytes body = Bytes(1, static_cast<char>(serialOf[device.Spec().port][unit])) + pdu;
    auto found = sentByBody.find(body);
    if (found == sentByBody.end() || !sent[found->second].unique) return;
    const double waitedMs = static_cast<double>(clock.now - sent[found->second].at - frozenUs) / 1000.0;
    const double boundMs = static_cast<double>(requestTimeoutUs + device.Spec().answerUs) / 1000.0 + kSlackMs;
    figures.longestWaitMs = std::max(figures.longestWaitMs, waitedMs);
    figures.waitBoundMs = std::max(figures.waitBoundMs, boundMs);
    if (waitedMs > boundMs)
      Fail("a device took up a request " + std::to_string(waitedMs) + " ms after the master sent it (at most " +
           std::to_string(boundMs) + "): " + ToHex(body));
  }
  // Whether a prompt request for serial `address` may go unanswered: while its device has a miss left.
  bool Forgiven(uint8_t address) {
    for (auto& [port, units] : serialOf)
      for (auto& [unit, serial] : units)
        if (serial == address && missesAllowed[port] > 0) {
          --missesAllowed[port];
          ++figures.learningMisses;
          return true;
        }
    return false;
  }
  // pass pacing and connecting leave this much beyond the limits
  static constexpr double kSlackMs = 60;
};

// A link socket whose far end is a simulated device.
class SimSocket : public TClientSocket {
 public:
  explicit SimSocket(World& world) : world_(world) {}
  bool Active() const override { return state_ == State::Open; }
  bool Connecting() const override { return state_ == State::Connecting; }
  bool ConnectionOpen() const override { return state_ == State::Open; }
  void Open() override {
    if (state_ != State::Closed) return;
    state_ = State::Connecting;
    const uint64_t attempt = ++attempt_;
    world_.clock.At(world_.clock.now + 300 + world_.Jitter(1500), [this, attempt] {
      if (state_ != State::Connecting || attempt != attempt_) return;
      auto device = world_.devices.find(Port);
      if (device == world_.devices.end()) {
        state_ = State::Closed;
        world_.notes.push_back([this] {
          int code = 111;
          if (Handlers.OnError) Handlers.OnError(*this, TErrorEvent::eeConnect, code);
        });
        return;
      }
      conn_ = device->second->Accept();
      world_.socketOfConn[conn_] = this;
      state_ = State::Open;
      incoming_.clear();
      endArrived_ = false;
      sentBytes_ = ackedBytes_ = 0;
      world_.notes.push_back([this, conn = conn_] {
        if (conn_ == conn && state_ == State::Open && Handlers.OnConnect) Handlers.OnConnect(*this);
      });
    });
  }
  void Close() override { End(false); }
  void Abort() override { End(true); }
  bool StillOpen() override {
    if (state_ == State::Open && endArrived_) FinishEnd(conn_);
    return state_ == State::Open;
  }
  long Unacknowledged() const override { return static_cast<long>(sentBytes_ - ackedBytes_); }
  int SendBuf(const std::string& data) override {
    if (state_ != State::Open) return 0;
    Device* device = world_.devices[Port].get();
    const int conn = conn_;
    if (data == lastSent_ && conn != lastSentConn_) ++world_.figures.sentAgain;
    lastSent_ = data;
    lastSentConn_ = conn;
    sentBytes_ += data.size();
    // one send arrives as one piece, in order
    lastArrival_ = std::max(lastArrival_, world_.clock.now + 100 + world_.Jitter(400));
    world_.clock.At(lastArrival_, [device, conn, data] { device->Receive(conn, data); });
    return static_cast<int>(data.size());
  }
  // The device's system took `count` bytes on connection `conn`, and acknowledges them.
  void Acknowledged(int conn, size_t count) {
    if (conn == conn_) ackedBytes_ += count;
  }
  int ReceiveBuf(char* buf, int size) override {
    if (state_ != State::Open) return 0;
    if (incoming_.empty()) return -1;
    const int n = std::min(size, static_cast<int>(incoming_.size()));
    std::memcpy(buf, incoming_.data(), static_cast<size_t>(n));
    incoming_.erase(0, static_cast<size_t>(n));
    return n;
  }
  // The device's bytes on connection `conn` arrive.
  void Arrive(int conn, const Bytes& bytes) {
    if (conn != conn_ || state_ != State::Open) return;
    incoming_ += bytes;
    world_.notes.push_back([this, conn] {
      if (conn == conn_ && state_ == State::Open && Handlers.OnRead) Handlers.OnRead(*this);
    });
  }
  // The device's end of connection `conn` arrives: in order, or a reset. The system knows it
  // from now on; the notifications wait for the pass.
  void PeerEnded(int conn, bool reset) {
    if (conn != conn_ || state_ != State::Open || endArrived_) return;
    endArrived_ = true;
    endReset_ = reset;
    world_.notes.push_back([this, conn] { FinishEnd(conn); });
  }

 private:
  enum class State { Closed, Connecting, Open };
  // The end that has arrived, as a read finds it: what came before it first.
  void FinishEnd(int conn) {
    if (conn != conn_ || state_ != State::Open) return;
    if (!incoming_.empty() && Handlers.OnRead) Handlers.OnRead(*this);
    if (conn != conn_ || state_ != State::Open) return;
    state_ = State::Closed;
    if (endReset_ && Handlers.OnError) {
      int code = 104;
      Handlers.OnError(*this, TErrorEvent::eeReceive, code);
    }
    if (Handlers.OnDisconnect) Handlers.OnDisconnect(*this);
  }
  void End(bool reset) {
    if (state_ == State::Connecting) {
      state_ = State::Closed;
      ++attempt_;
      return;
    }
    if (state_ != State::Open) return;
    state_ = State::Closed;
    Device* device = world_.devices[Port].get();
    const int conn = conn_;
    world_.clock.At(std::max(lastArrival_, world_.clock.now) + 100, [device, conn, reset] { device->Ended(conn, reset); });
    if (Handlers.OnDisconnect) Handlers.OnDisconnect(*this);
  }

  World& world_;
  State state_ = State::Closed;
  uint64_t attempt_ = 0;
  int conn_ = 0;
  int64_t lastArrival_ = 0;
  Bytes incoming_;
  bool endArrived_ = false;  // the device's end of the connection has arrived
  bool endReset_ = false;    // and it was a reset
  size_t sentBytes_ = 0;     // handed over on the connection
  size_t ackedBytes_ = 0;    // of them taken by the device's system
  Bytes lastSent_;
  int lastSentConn_ = 0;
};

inline int Device::Accept() {
  const int conn = world_.nextConn++;
  open_[conn] = true;
  return conn;
}

inline void Device::Receive(int conn, const Bytes& bytes) {
  // bytes for a connection it has closed are refused, unacknowledged
  if (!open_[conn]) return;
  auto socket = world_.socketOfConn.find(conn);
  if (socket != world_.socketOfConn.end()) socket->second->Acknowledged(conn, bytes.size());
  // one transaction per connection: what follows its request is never read
  if (spec_.oneTransaction != 0 && read_[conn]) {
    unread_[conn] += bytes.size();
    return;
  }
  read_[conn] = true;
  Queued q{conn, bytes, Bytes(), 0, 0, world_.clock.now, frozenSince_ >= 0};
  if (spec_.rtu) {
    if (bytes.size() < 4 || !CheckCRC(bytes)) {
      world_.Fail("a device received a broken RTU frame: " + ToHex(bytes));
      return;
    }
    q.unit = At(bytes, 0);
    q.pdu = bytes.substr(1, bytes.size() - 3);
  } else {
    if (bytes.size() < 8 || Word(bytes, 4) + 6 != bytes.size() || Word(bytes, 2) != 0) {
      world_.Fail("a device received a broken Modbus TCP frame: " + ToHex(bytes));
      return;
    }
    q.tid = static_cast<uint16_t>(Word(bytes, 0));
    q.unit = At(bytes, 6);
    q.pdu = bytes.substr(7);
  }
  world_.DeviceReceived(spec_.port, q.pdu, q.unit);
  queue_.push_back(q);
  TryNext();
}

inline void Device::Ended(int conn, bool reset) {
  open_[conn] = false;
  // a reset connection takes what the device had not read yet with it
  if (reset)
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [conn](const Queued& q) { return q.conn == conn; }),
                 queue_.end());
}

inline void Device::Freeze(int64_t forUs) {
  if (frozenSince_ >= 0) return;
  ++world_.figures.freezes;
  frozenSince_ = world_.clock.now;
  frozenUntil_ = world_.clock.now + forUs;
  frozen_.push_back({frozenSince_, frozenUntil_});
  world_.clock.At(frozenUntil_, [this] {
    frozenSince_ = -1;
    resumedCheck_ = true;
    takenSinceResume_ = 0;
    TryNext();
  });
}

inline void Device::TryNext() {
  if (busy_ || frozenSince_ >= 0) return;
  if (queue_.empty()) return;
  Queued q = queue_.front();
  queue_.pop_front();
  busy_ = true;
  // time spent frozen since it arrived does not count against the gateway
  int64_t frozenUs = 0;
  for (const auto& [from, until] : frozen_)
    frozenUs += std::max<int64_t>(0, std::min(until, world_.clock.now) - std::max(from, q.at));
  world_.TakenUp(*this, q.pdu, q.unit, frozenUs);
  if (q.duringFreeze && resumedCheck_ && ++takenSinceResume_ > 1)
    world_.Fail("a device resumed and took up more than one request that reached it while it was frozen");
  int64_t time = spec_.answerUs;
  // a device that freezes does so while working, now and then
  if (spec_.freezes && world_.choose(12) == 0) Freeze((500 + world_.Jitter(9500)) * kMs);
  auto done = [this, q] {
    if (frozenSince_ >= 0) {
      // the work resumes with the device
      world_.clock.At(frozenUntil_ + 1, [this, q] {
        busy_ = false;
        Finish(q);
        TryNext();
      });
      return;
    }
    busy_ = false;
    Finish(q);
    TryNext();
  };
  world_.clock.At(world_.clock.now + time, done);
}

inline void Device::Send(int conn, const Bytes& bytes, int64_t delay) {
  world_.clock.At(world_.clock.now + delay, [this, conn, bytes] {
    if (!open_[conn]) return;
    auto socket = world_.socketOfConn.find(conn);
    if (socket != world_.socketOfConn.end()) socket->second->Arrive(conn, bytes);
  });
}

inline void Device::CloseAfterAnswer(int conn, int64_t afterUs) {
  world_.clock.At(world_.clock.now + afterUs, [this, conn] {
    if (!open_[conn]) return;
    open_[conn] = false;
    // closed with bytes unread, the connection is reset
    const bool reset = unread_[conn] > 0;
    if (reset) ++world_.figures.closedOnUnread;
    // its end reaches the gateway a moment later
    world_.clock.At(world_.clock.now + world_.Jitter(300), [this, conn, reset] {
      auto socket = world_.socketOfConn.find(conn);
      if (socket != world_.socketOfConn.end()) socket->second->PeerEnded(conn, reset);
    });
  });
}

inline void Device::Finish(const Queued& q) {
  if (!open_[q.conn]) return;  // nobody to answer
  Bytes pdu = AnswerPdu(q.pdu, q.unit);
  // now and then a device exception instead
  if (world_.choose(25) == 0) pdu = Bytes{static_cast<char>(At(q.pdu, 0) | 0x80), 0x02};
  auto frame = [&](const Bytes& p) {
    if (spec_.rtu) return Sealed(Bytes(1, static_cast<char>(q.unit)) + p);
    Bytes out;
    PutWord(out, q.tid);
    PutWord(out, 0);
    PutWord(out, static_cast<unsigned>(p.size() + 1));
    out.push_back(static_cast<char>(q.unit));
    return out + p;
  };
  const Bytes reply = frame(pdu);
  const int64_t wire = 100 + world_.Jitter(400);
  const int fate = spec_.misbehaveIn > 0 && world_.choose(static_cast<uint32_t>(spec_.misbehaveIn)) == 0
                       ? static_cast<int>(1 + world_.choose(9))
                       : 0;
  if (fate != 0) ++world_.figures.misbehaviours;
  switch (fate) {
    case 0: Send(q.conn, reply, wire); break;
    case 1: break;  // silent
    case 2: Send(q.conn, reply, wire + (300 + world_.Jitter(2700)) * kMs); break;  // late
    case 3:  // twice: over RTU as a serial server passes a doubled answer on, within 10 ms
      Send(q.conn, reply, wire);
      Send(q.conn, reply, wire + (spec_.rtu ? world_.Jitter(10000) : world_.Jitter(50) * kMs));
      break;
    case 4: Send(q.conn, reply + Bytes{0x00, 0x07, 0x00}, wire); break;  // bytes trailing
    case 5: {  // the PDU cut short: a length field one short, or an RTU frame missing a byte
      if (spec_.rtu) {
        Send(q.conn, Sealed(Bytes(1, static_cast<char>(q.unit)) + pdu.substr(0, pdu.size() - 1)), wire);
      } else {
        Bytes cut = reply;
        cut[5] = static_cast<char>(At(cut, 5) - 1);
        Send(q.conn, cut, wire);
      }
      break;
    }
    case 6: Send(q.conn, spec_.rtu ? Sealed(Bytes(1, static_cast<char>(q.unit))) : frame(Bytes()), wire); break;  // empty
    case 7: {  // closes the connection in order after its reply
      Send(q.conn, reply, wire);
      const int conn = q.conn;
      world_.clock.At(world_.clock.now + wire + 50, [this, conn] {
        if (!open_[conn]) return;
        open_[conn] = false;
        auto socket = world_.socketOfConn.find(conn);
        if (socket != world_.socketOfConn.end()) socket->second->PeerEnded(conn, false);
      });
      break;
    }
    default: {  // resets the connection instead of answering
      const int conn = q.conn;
      ++world_.figures.resets;
      world_.clock.At(world_.clock.now + wire, [this, conn] {
        if (!open_[conn]) return;
        open_[conn] = false;
        Ended(conn, true);
        auto socket = world_.socketOfConn.find(conn);
        if (socket != world_.socketOfConn.end()) socket->second->PeerEnded(conn, true);
      });
      break;
    }
  }
  // one transaction per connection: closed with the answer or some time after it
  if (spec_.oneTransaction != 0) CloseAfterAnswer(q.conn, wire + (spec_.oneTransaction == 2 ? spec_.closeAfterUs : 0));
}

// ---------------------------------------------------------------------------------------------
// The platform seams.

class SimHost : public ServiceHost {
 public:
  explicit SimHost(World& world) : world_(world) {}
  void SetStatus(ServiceState, uint32_t, uint32_t, uint32_t) override {}
  void Pause(int ms) override { world_.clock.RunUntil(world_.clock.now + ms * kMs); }

 private:
  World& world_;
};

class SimFactory : public SocketFactory {
 public:
  explicit SimFactory(World& world) : world_(world) {}
  std::unique_ptr<TClientSocket> Create() override { return std::make_unique<SimSocket>(world_); }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {
    // notifications that these cause wait for the next pass, as a real one would
    std::vector<std::function<void()>> now;
    now.swap(world_.notes);
    for (auto& note : now) note();
  }
  void WaitForActivity(int maxMs) override {
    if (world_.woken || !world_.notes.empty()) {
      world_.woken = false;
      return;
    }
    world_.clock.RunUntil(world_.clock.now + maxMs * kMs, [this] { return world_.woken || !world_.notes.empty(); });
    world_.woken = false;
  }
  void Wake() override { world_.woken = true; }

 private:
  World& world_;
};

// The serial port: what the master writes arrives, and is handed over a little later, or at once
// when the gateway takes in waiting input before it writes with the port watched in its wait.
class SimPort : public TComPort {
 public:
  explicit SimPort(World& world) : world_(world) {}
  void Open() override { open_ = true; }
  void Close() override { open_ = false; }
  bool Connected() const override { return open_; }
  std::string Read(int count) override {
    const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), readable_.size());
    Bytes out = readable_.substr(0, n);
    readable_.erase(0, n);
    return out;
  }
  int Write(const std::string& frame) override {
    if (onWrite) onWrite(frame);
    return static_cast<int>(frame.size());
  }
  bool InputWaiting() override {
    if (arrived_.empty()) return false;
    if (NotifyInLinkWait) {
      HandOver();
      return false;
    }
    return true;
  }
  // Bytes the master wrote arrive now.
  void Arrive(const Bytes& bytes) {
    arrived_ += bytes;
    // handed over after a moment: by the event thread, or by the watch in the link wait
    world_.clock.At(world_.clock.now + world_.Jitter(300), [this] { HandOver(); });
  }
  std::function<void(const Bytes&)> onWrite;

 private:
  void HandOver() {
    if (arrived_.empty() || !open_) return;
    readable_ += arrived_;
    const int count = static_cast<int>(arrived_.size());
    arrived_.clear();
    if (OnRxChar) OnRxChar(count);
    const uint64_t generation = ++generation_;
    // the silence: once the line has been quiet this long since these bytes
    world_.clock.At(world_.clock.now + SilenceMs * kMs, [this, generation] {
      if (generation == generation_ && arrived_.empty() && OnSilence) OnSilence();
    });
  }

  World& world_;
  bool open_ = false;
  Bytes arrived_;   // arrived, not handed over yet
  Bytes readable_;  // handed over, for Read
  uint64_t generation_ = 0;
};

class NullLog : public EventLog {
 public:
  void Write(const std::string&, EventType, const std::string&) override {}
};

// The frame trace, with the simulated time, to standard error: for finding out what went wrong.
class PrintedTrace : public TraceSink {
 public:
  explicit PrintedTrace(const Clock& clock) : clock_(clock) {}
  void Line(const std::string& text) override {
    std::fprintf(stderr, "%10.3f %s\n", static_cast<double>(clock_.now) / 1000.0, text.c_str());
  }

 private:
  const Clock& clock_;
};

// ---------------------------------------------------------------------------------------------
// The master on the serial line.

class Master {
 public:
  Master(World& world, SimPort& port, Requests& requests, int total, bool gatewayExceptions)
      : world_(world), port_(port), requests_(requests), total_(total), exceptions_(gatewayExceptions) {}

  std::function<void()> onDone;
  bool trace = false;

  // The master begins once the service has made its start (it pauses 100 ms before its first pass).
  void Start() { world_.clock.At(world_.clock.now + 200 * kMs, [this] { Next(); }); }

  // A frame the gateway wrote.
  void Read(const Bytes& frame) {
    if (waiting_ < 0 && latest_ < 0) {
      world_.Fail("a frame was written before the master asked anything: " + ToHex(frame));
      return;
    }
    const Bytes& request = world_.sent[static_cast<size_t>(latest_)].frame;
    if (sending_) {
      world_.Fail("a frame was written while the master was writing its next request: " + ToHex(frame));
      return;
    }
    if (answered_) {
      world_.Fail("a second frame answers request " + std::to_string(latest_) + ": " + ToHex(frame));
      return;
    }
    const Bytes body = request.substr(0, request.size() - 2);
    const uint8_t address = At(body, 0);
    const uint8_t unit = world_.serialToUnit[address];
    const Bytes answer = Sealed(Bytes(1, static_cast<char>(address)) + AnswerPdu(body.substr(1), unit));
    const Bytes deviceException =
        Sealed(Bytes{static_cast<char>(address), static_cast<char>(At(body, 1) | 0x80), 0x02});
    const bool gateway =
        exceptions_ && (frame == ExceptionFrame(address, At(body, 1), kPathUnavailable) ||
                        frame == ExceptionFrame(address, At(body, 1), kTargetFailedToRespond));
    if (frame == answer || frame == deviceException) {
      ++world_.figures.answered;
    } else if (gateway) {
      ++world_.figures.exceptions;
    } else {
      world_.Fail("a frame is not the answer to the master's latest request " + ToHex(request) + ": " + ToHex(frame));
      return;
    }
    answered_ = true;
    if (waiting_ >= 0) {
      // answered: the next request after a moment's thought
      waiting_ = -1;
      const uint64_t turn = ++turn_;
      world_.clock.At(world_.clock.now + world_.Jitter(world_.choose(3) == 0 ? 0 : 30) * kMs, [this, turn] {
        if (turn == turn_) Next();
      });
    }
  }

 private:
  void Next() {
    if (sentCount_ == total_) {
      if (onDone) onDone();
      return;
    }
    // on a noisy line, now and then line noise first
    // what reaches the line at once: written after the end of the writing is scheduled (below)
    Bytes first;
    if (world_.noisyLine && world_.choose(12) == 0) {
      ++world_.figures.bursts;
      first = requests_.Noise();
    }
    // noise that looks like the start of a request takes what its stated length covers, and
    // what requests inside that cover in turn: only on a quiet line must every request get through
    const bool mustBeAnswered = !world_.noisyLine;
    bool hidden = false;
    const Bytes frame = requests_.Make(static_cast<uint32_t>(sentCount_), hidden);
    if (hidden) ++world_.figures.hidden;
    ++sentCount_;
    ++world_.figures.transactions;
    const Bytes body = frame.substr(0, frame.size() - 2);
    if (trace) std::fprintf(stderr, "%10.3f master sends %s\n", world_.clock.now / 1000.0, ToHex(frame).c_str());
    World::Sent s;
    s.frame = frame;
    const uint8_t code = At(frame, 1);
    s.unique = !(code == 7 || code == 11 || code == 12 || code == 17);
    world_.sent.push_back(s);
    const size_t index = world_.sent.size() - 1;
    if (s.unique) world_.sentByBody[body] = index;
    else if (!world_.sentByBody.count(body)) world_.sentByBody[body] = index;
    latest_ = static_cast<long>(index);
    answered_ = false;
    sending_ = true;
    // in pieces, with pauses often longer than the quiet time between them
    int64_t t = world_.clock.now;
    size_t from = 0;
    while (from < frame.size()) {
      const size_t piece = 1 + world_.choose(world_.choose(3) == 0 ? 64 : 12);
      const size_t to = std::min(frame.size(), from + piece);
      const Bytes bytes = frame.substr(from, to - from);
      // the first piece at once (below): the master is writing from this instant
      if (from == 0)
        first += bytes;
      else
        world_.clock.At(t, [this, bytes] { port_.Arrive(bytes); });
      from = to;
      if (from < frame.size()) {
        const int64_t pause = world_.choose(4) == 0 ? world_.Jitter(100) * kMs : world_.Jitter(3000);
        if (pause >= static_cast<int64_t>(port_.SilenceMs) * kMs) ++world_.figures.longPauses;
        t += pause + 1;
      }
    }
    const uint64_t turn = ++turn_;
    const bool prompt = mustBeAnswered && world_.prompt.count(At(frame, 0)) > 0;
    if (prompt) ++world_.figures.prompt;
    world_.clock.At(t, [this, index, turn, prompt] {
      world_.sent[index].at = world_.clock.now;
      sending_ = false;
      waiting_ = static_cast<long>(index);
      // the master's own time-out: it gives up and sends its next request at once
      world_.clock.At(world_.clock.now + world_.masterTimeoutUs, [this, turn, prompt, index] {
        if (turn != turn_) return;
        if (prompt && !world_.Forgiven(At(world_.sent[index].frame, 0)))
          world_.Fail("a device that answers in time left request " + ToHex(world_.sent[index].frame) + " unanswered");
        waiting_ = -1;
        ++turn_;
        Next();
      });
    });
    // after the end of the writing is scheduled: a request in one piece is written whole at once
    port_.Arrive(first);
  }

  World& world_;
  SimPort& port_;
  Requests& requests_;
  int total_;
  bool exceptions_;
  int sentCount_ = 0;
  long latest_ = -1;   // the master's latest request
  long waiting_ = -1;  // the request the master waits for an answer to, or -1
  bool answered_ = false;
  bool sending_ = false;
  uint64_t turn_ = 0;
};

}  // namespace detail

// Runs one configuration drawn from `choose` and checks the properties.
inline Figures Run(Choose choose, const Options& options) {
  using namespace detail;
  World world(choose);
  ResetGateway();

  // the keys
  const int gatewayExceptions = static_cast<int>(choose(2));
  const int sharedLinks = static_cast<int>(choose(2));
  world.lowLatency = static_cast<int>(choose(2));
  const int requestTimeout = 100 + static_cast<int>(choose(14)) * 100;
  const int replyTimeout = 50 + static_cast<int>(choose(30)) * 50;
  const int retryInterval = 1 + static_cast<int>(choose(3));
  world.requestTimeoutUs = requestTimeout * kMs;
  world.masterTimeoutUs = (100 + world.Jitter(2400)) * kMs;
  world.noisyLine = choose(2) == 0;
  const int entries = 1 + static_cast<int>(choose(4));
  std::ostringstream ini;
  ini << "[other]\r\nCOM-Port=/dev/sim\r\nIP-addres_default=\r\nTrace=" << (options.trace ? 1 : 0)
      << "\r\nGateway_Exceptions=" << gatewayExceptions
      << "\r\nShared_Links=" << sharedLinks << "\r\nLow_Latency=" << world.lowLatency
      << "\r\nRequest_Timeout=" << requestTimeout << "\r\nReply_Timeout=" << replyTimeout
      << "\r\nRetry_Interval=" << retryInterval << "\r\n";
  std::vector<uint8_t> addresses;
  std::ostringstream keys;
  keys << "Gateway_Exceptions=" << gatewayExceptions << " Shared_Links=" << sharedLinks
       << " Low_Latency=" << world.lowLatency << (world.noisyLine ? " noisy line" : "") << " Request_Timeout=" << requestTimeout
       << " Reply_Timeout=" << replyTimeout << " master time-out " << world.masterTimeoutUs / kMs << " ms;";
  // with shared links, entries may sit behind one port
  const int ports = sharedLinks ? 1 + static_cast<int>(choose(static_cast<uint32_t>(entries))) : entries;
  std::vector<DeviceSpec> specs;
  for (int p = 0; p < ports; ++p) {
    DeviceSpec spec;
    spec.port = 1502 + p;
    spec.rtu = choose(2) == 0;
    const uint32_t speed = choose(4);
    spec.answerUs = (speed == 0 ? 1 + world.Jitter(20) : speed == 1 ? 20 + world.Jitter(300)
                                : speed == 2 ? 300 + world.Jitter(1500) : 1500 + world.Jitter(1500)) * kMs;
    spec.misbehaveIn = choose(3) == 0 ? 0 : 3 + static_cast<int>(choose(10));
    spec.freezes = choose(4) == 0;
    if (choose(3) == 0) {
      spec.oneTransaction = 1 + static_cast<int>(choose(2));
      spec.closeAfterUs = (1 + world.Jitter(100)) * kMs;
      ++world.figures.oneTransaction;
      if (spec.oneTransaction == 2) world.missesAllowed[spec.port] = 1;
    }
    specs.push_back(spec);
    world.devices[spec.port] = std::make_unique<Device>(world, spec);
    keys << " device " << p << (spec.rtu ? " RTU" : " TCP") << " answers in " << spec.answerUs / kMs << " ms"
         << (spec.misbehaveIn ? ", misbehaves 1 in " + std::to_string(spec.misbehaveIn) : "")
         << (spec.freezes ? ", freezes" : "")
         << (spec.oneTransaction == 1   ? ", one transaction per connection"
             : spec.oneTransaction == 2 ? ", one transaction per connection, closed " +
                                              std::to_string(spec.closeAfterUs / kMs) + " ms after the answer"
                                        : "")
         << ";";
  }
  for (int e = 1; e <= entries; ++e) {
    // the first free address from a random one on: choices may repeat for ever
    uint8_t address = static_cast<uint8_t>(1 + choose(247));
    while (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
      address = static_cast<uint8_t>(address % 247 + 1);
    addresses.push_back(address);
    const DeviceSpec& spec = specs[static_cast<size_t>((e - 1) % ports)];
    const uint8_t unit = static_cast<uint8_t>(10 + e);
    world.serialOf[spec.port][unit] = address;
    world.serialToUnit[address] = unit;
    // well within every time-out, however the request was paced: it never needs giving up
    const int64_t within = std::min<int64_t>({world.requestTimeoutUs, world.masterTimeoutUs,
                                              gatewayExceptions ? replyTimeout * kMs : world.masterTimeoutUs});
    if (spec.misbehaveIn == 0 && !spec.freezes && spec.answerUs + 100 * kMs < within) world.prompt.insert(address);
    ini << "[Dev" << e << "]\r\nAddr_Modbus_COM_Port=" << static_cast<int>(address)
        << "\r\nModbus_addres_TCP_DEV=" << static_cast<int>(unit) << "\r\nIP-addres=127.0.0.1\r\nTCP-Port="
        << spec.port << "\r\nProtocol=" << (spec.rtu ? "RTU" : "TCP") << "\r\n";
  }
  world.figures.keys = keys.str();
  {
    std::ofstream(std::filesystem::path(options.directory) / "ostrel.ini", std::ios::binary) << ini.str();
  }
  SetExecutableLocation(options.directory, "quenlith");
  NullLog log;
  SetEventLog(&log);
  SetNowSource([&world] { return world.clock.Days(); });

  PrintedTrace printed(world.clock);
  if (options.trace) SetTraceSink(&printed);
  SimHost host(world);
  SimPort port(world);
  SimFactory factory(world);
  Requests requests(choose, addresses);
  {
    TTolvane module(host, port, factory);
    Master master(world, port, requests, options.transactions, gatewayExceptions == 1);
    master.trace = options.trace;
    port.onWrite = [&master, &world, &options](const Bytes& frame) {
      if (options.trace)
        std::fprintf(stderr, "%10.3f master reads %s (line holds %s%s)\n", world.clock.now / 1000.0, ToHex(frame).c_str(),
                     ToHex(RtuBuffer).c_str(), LineReceiving() ? ", a request arriving" : "");
      master.Read(frame);
    };
    bool done = false;
    master.onDone = [&] {
      done = true;
      module.PostControl(kControlShutdown);
    };
    // the identifiers from a fixed start, once the start handler has drawn its own: the same
    // choices make the same run
    world.clock.At(1 * kMs, [] { SeedTransIds(1); });
    master.Start();
    // a bound on the simulated time: every transaction ends by the master's time-out after its
    // writing, which takes at most a pause of 100 ms before each of its bytes
    const int64_t longestWriting = 256 * 101 * kMs;
    const int64_t limit =
        (static_cast<int64_t>(options.transactions) + 10) * (longestWriting + world.masterTimeoutUs + 2000 * kMs);
    world.clock.At(limit, [&] {
      if (!done) {
        world.Fail("the run did not end in time");
        module.PostControl(kControlShutdown);
      }
    });
    module.Run();
  }
  SetNowSource(nullptr);
  SetEventLog(nullptr);
  SetTraceSink(nullptr);
  SetExecutableLocation("", "");
  ResetGateway();
  world.figures.failure = world.failure;
  if (world.failure.empty() && world.figures.transactions != options.transactions)
    world.figures.failure = "the master sent " + std::to_string(world.figures.transactions) + " of " +
                            std::to_string(options.transactions) + " requests";
  if (!world.figures.failure.empty()) world.figures.failure += "\n  with " + world.figures.keys;
  return world.figures;
}

}  // namespace gateway_sim
