// The Asio link socket against real TCP peers on loopback: when each
// notification runs, the errors it raises and their texts, and replies
// reassembled through the link handlers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "links/link_sockets.h"
#include "platform/asio/asio_client_socket.h"
#include "private_network.h"
#include "service/gateway_reset.h"
#include "tcp_table.h"
#include "tables/arrays_vars.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;             // upper bound of every wait for the network
constexpr auto kQuiet = 200ms;              // how long "nothing more happens" is watched
const std::string kReply("\x00\x07\x00\x00\x00\x05\x11\x03\x02\x12\x34", 11);

const char* EventName(TErrorEvent kind) {
  switch (kind) {
    case TErrorEvent::eeGeneral: return "eeGeneral";
    case TErrorEvent::eeSend: return "eeSend";
    case TErrorEvent::eeReceive: return "eeReceive";
    case TErrorEvent::eeConnect: return "eeConnect";
    case TErrorEvent::eeDisconnect: return "eeDisconnect";
    case TErrorEvent::eeAccept: return "eeAccept";
    case TErrorEvent::eeLookup: return "eeLookup";
  }
  return "?";
}

// Records every notification of a socket, with whether the socket was active at the time.
struct Probe {
  std::vector<std::string> events;
  bool clearErrors = false;  // the error notification sets the error number to 0
  bool showAttempt = false;  // each event also says " attempting" while an attempt counts as under way

  TSocketHandlers Handlers() {
    auto note = [this](const char* name) {
      return [this, name](TClientSocket& s) {
        events.push_back(std::string(name) + (s.Active() ? " active" : " inactive") + Attempting(s));
      };
    };
    TSocketHandlers h;
    h.OnLookup = note("lookup");
    h.OnConnecting = note("connecting");
    h.OnConnect = note("connect");
    h.OnDisconnect = note("disconnect");
    h.OnRead = [this](TClientSocket& s) {
      events.push_back("read");
      char buffer[64];
      s.ReceiveBuf(buffer, sizeof buffer);
    };
    h.OnError = [this](TClientSocket& s, TErrorEvent kind, int& code) {
      events.push_back(std::string("error ") + EventName(kind) + " " + std::to_string(code) + Attempting(s));
      if (clearErrors) code = 0;
    };
    return h;
  }
  std::string Attempting(const TClientSocket& s) const {
    return showAttempt && s.Connecting() ? " attempting" : "";
  }
  bool Saw(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }
};

// A listening socket on 127.0.0.1 whose connections the test serves by hand.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Closes an accepted connection.
  void Close(int fd) {
    std::erase(accepted_, fd);
    ::close(fd);
  }
  // The next connection, or -1 when none comes within `wait`.
  int Accept(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.push_back(fd);
    }
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port that nothing listens on.
int RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Reads what the peer sent on `fd` within the deadline: "" on EOF.
std::string ReadPeer(int fd, size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool PeerSeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// A loopback listener whose queue is full: a connection attempt to it stays under way (its
// SYN goes unanswered) until the test makes room, then completes at the SYN's next retransmission.
class StalledListener : public Listener {
 public:
  StalledListener() : Listener(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    // fills the queue: a backlog of 0 still holds one connection
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~StalledListener() { CloseFillers(); }
  // Empties the queue; the fillers go first, lest the one still waiting take the room.
  void MakeRoom() {
    CloseFillers();
    if (const int queued = Accept(); queued >= 0) Close(queued);
  }

 private:
  void CloseFillers() {
    for (int& filler : fillers_) {
      if (filler >= 0) ::close(filler);
      filler = -1;
    }
  }
  int fillers_[2] = {-1, -1};
};

// The ports of the attempts to `port` under way in the system.
std::vector<int> AttemptsTo(int port) { return tcp_table::PortsConnectedTo(port, {tcp_table::kSynSent}); }

// The peer's port of an accepted connection.
int PeerPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

class AsioSocket : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
  void TearDown() override {
    // every socket goes before the factory that made it
    sockets_.clear();
    ResetGateway();
  }

  AsioClientSocket& Make(const std::string& host, int port, const TSocketHandlers& handlers, int tag = 0) {
    sockets_.push_back(factory.Create());
    auto& socket = static_cast<AsioClientSocket&>(*sockets_.back());
    socket.Host = host;
    socket.Port = port;
    socket.Tag = tag;
    socket.Handlers = handlers;
    return socket;
  }

  void Deliver() {
    factory.DeliverPending([this](const std::exception& e) { unhandled.push_back(e.what()); });
  }
  // Delivers until `done` holds; false when the deadline passed first.
  bool DeliverUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      Deliver();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Keeps delivering for a short while, for checks that nothing more happens.
  void DeliverQuietly() {
    const auto end = std::chrono::steady_clock::now() + kQuiet;
    while (std::chrono::steady_clock::now() < end) {
      Deliver();
      std::this_thread::sleep_for(2ms);
    }
  }

  AsioSocketFactory factory;
  std::vector<std::string> unhandled;
  std::vector<std::unique_ptr<TClientSocket>> sockets_;
};

TEST_F(AsioSocket, ConnectNotifiesOnlyWhileDeliveringAndCloseNotifiesWithinTheCall) {
  Listener listener;
  Probe probe;
  // only the low 16 bits of the port count
  AsioClientSocket& socket = Make("127.0.0.1", 0x10000 + listener.Port(), probe.Handlers());

  socket.Open();
  EXPECT_EQ(probe.events, std::vector<std::string>{"lookup inactive"});
  std::this_thread::sleep_for(kQuiet);  // the lookup is done by now, but nothing runs without delivery
  EXPECT_EQ(probe.events, std::vector<std::string>{"lookup inactive"});
  EXPECT_FALSE(socket.Active());

  ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
  EXPECT_EQ(probe.events, (std::vector<std::string>{"lookup inactive", "connecting inactive", "connect active"}));
  EXPECT_TRUE(socket.ConnectionOpen());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  socket.Open();  // active: nothing happens
  DeliverQuietly();
  EXPECT_EQ(probe.events.size(), 3u);
  EXPECT_EQ(listener.Accept(kQuiet / 2), -1);

  socket.Close();
  EXPECT_EQ(probe.events.back(), "disconnect inactive");
  EXPECT_FALSE(socket.Active());
  EXPECT_FALSE(socket.ConnectionOpen());
  EXPECT_TRUE(PeerSeesEnd(peer));
  socket.Close();
  EXPECT_EQ(probe.events.size(), 4u);
  DeliverQuietly();
  EXPECT_EQ(probe.events.size(), 4u);
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, SendsAndReassemblesAReplyFromTwoSegments) {
  Listener listener;
  constexpr int kSlot = 6;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), LinkHandlers(), kSlot);
  EXPECT_EQ(socket.SendBuf("early"), 0);
  char unused[8];
  EXPECT_EQ(socket.ReceiveBuf(unused, sizeof unused), 0);

  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return Socket_DEV[kSlot].Connected; }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(socket.ReceiveBuf(unused, sizeof unused), -1);  // nothing waiting

  const std::string request("\x00\x07\x00\x00\x00\x06\x11\x03\x00\x00\x00\x01", 12);
  EXPECT_EQ(socket.SendBuf(request), 12);
  Socket_DEV[kSlot].Awaiting = true;  // as the link service marks what it sent
  Socket_DEV[kSlot].AwaitedId = 7;
  EXPECT_EQ(ReadPeer(peer, request.size()), request);

  ASSERT_EQ(::send(peer, kReply.data(), 4, 0), 4);
  ASSERT_TRUE(DeliverUntil([&] { return Socket_DEV[kSlot].RxBuf.size() == 4; }));
  EXPECT_TRUE(Socket_DEV[kSlot].Reply.empty());
  ASSERT_EQ(::send(peer, kReply.data() + 4, 7, 0), 7);
  ASSERT_TRUE(DeliverUntil([&] { return !Socket_DEV[kSlot].Reply.empty(); }));
  EXPECT_EQ(Socket_DEV[kSlot].Reply, kReply);
  EXPECT_TRUE(Socket_DEV[kSlot].RxBuf.empty());

  // more than one receive buffer: the bytes left unread bring a further read notification
  Socket_DEV[kSlot].Reply.clear();
  std::string flood(kLinkReceiveBufferSize, '\0');
  flood += kReply;
  ASSERT_EQ(::send(peer, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
  ASSERT_TRUE(DeliverUntil([&] { return !Socket_DEV[kSlot].Reply.empty(); }));
  EXPECT_EQ(Socket_DEV[kSlot].Reply, kReply);
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, RefusedConnectionRaisesOneAsynchronousErrorPerSocket) {
  const int port = RefusingPort();
  Probe first;
  Probe second;
  AsioClientSocket& a = Make("127.0.0.1", port, first.Handlers());
  AsioClientSocket& b = Make("127.0.0.1", port, second.Handlers());
  a.Open();
  b.Open();
  ASSERT_TRUE(DeliverUntil([&] { return unhandled.size() >= 2; }));
  DeliverQuietly();
  EXPECT_EQ(unhandled, (std::vector<std::string>{"Asynchronous socket error 111", "Asynchronous socket error 111"}));
  for (const Probe* probe : {&first, &second})
    EXPECT_EQ(probe->events,
              (std::vector<std::string>{"lookup inactive", "connecting inactive", "error eeConnect 111"}));
  EXPECT_FALSE(a.Active());
  EXPECT_FALSE(b.Active());

  // a handler that clears the error number keeps it from being raised; the link may be opened again
  first.events.clear();
  first.clearErrors = true;
  a.Open();
  ASSERT_TRUE(DeliverUntil([&] { return first.Saw("error eeConnect 111"); }));
  DeliverQuietly();
  EXPECT_EQ(unhandled.size(), 2u);
}

TEST_F(AsioSocket, RefusedLinkKeepsConnectedFalse) {
  constexpr int kSlot = 4;
  AsioClientSocket& socket = Make("127.0.0.1", RefusingPort(), LinkHandlers(), kSlot);
  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return !unhandled.empty(); }));
  EXPECT_EQ(unhandled, std::vector<std::string>{"Asynchronous socket error 111"});
  EXPECT_FALSE(Socket_DEV[kSlot].Connected);
}

TEST_F(AsioSocket, OrderlyCloseByTheDeviceAfterAReply) {
  Listener listener;
  constexpr int kSlot = 9;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), LinkHandlers(), kSlot);
  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return Socket_DEV[kSlot].Connected; }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  Socket_DEV[kSlot].Awaiting = true;  // a request with identifier 7 is in flight
  Socket_DEV[kSlot].AwaitedId = 7;

  ASSERT_EQ(::send(peer, kReply.data(), kReply.size(), 0), static_cast<ssize_t>(kReply.size()));
  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(DeliverUntil([&] { return !Socket_DEV[kSlot].Connected; }));
  EXPECT_EQ(Socket_DEV[kSlot].Reply, kReply);
  EXPECT_FALSE(socket.Active());
  EXPECT_FALSE(socket.ConnectionOpen());
  EXPECT_TRUE(PeerSeesEnd(peer));
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, ResetByTheDeviceEndsTheConnectionErrorFirst) {
  Listener listener;
  Probe probe;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), probe.Handlers());
  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  linger abort{1, 0};  // closing with a zero linger sends a reset
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  listener.Close(peer);
  ASSERT_TRUE(DeliverUntil([&] { return !unhandled.empty(); }));
  DeliverQuietly();
  EXPECT_EQ(unhandled, std::vector<std::string>{"Asynchronous socket error 104"});
  ASSERT_GE(probe.events.size(), 2u);
  EXPECT_EQ(probe.events[probe.events.size() - 2], "error eeDisconnect 104");
  EXPECT_EQ(probe.events.back(), "disconnect inactive");
  EXPECT_FALSE(socket.Active());
  // the device ended it: the path is not dead
  EXPECT_FALSE(socket.PathDead());
  EXPECT_EQ(socket.SendBuf("request"), 0);
}

// Before a request goes out, one look at the system finds what the device has done since the
// last read: an end ends the connection there and then, with the notifications a read would run.
TEST_F(AsioSocket, StillOpenFindsTheDevicesEndBeforeASend) {
  enum class Device { Quiet, Sent, Closed, Reset };
  struct Case {
    const char* name;
    Device device;
    bool open;
    std::vector<std::string> events;  // after the connect
  };
  const Case cases[] = {
      {"device quiet", Device::Quiet, true, {}},
      {"device sent bytes: left for the read", Device::Sent, true, {}},
      {"device closed in order", Device::Closed, false, {"disconnect inactive"}},
      {"device reset", Device::Reset, false, {"error eeDisconnect 104", "disconnect inactive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    Probe probe;
    AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), probe.Handlers());
    socket.Open();
    ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    probe.events.clear();
    if (c.device == Device::Sent) {
      ASSERT_EQ(::write(peer, "ab", 2), 2);
    }
    if (c.device == Device::Reset) {
      linger abort{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.device == Device::Closed || c.device == Device::Reset) listener.Close(peer);
    // what the device did has reached this side, not yet delivered
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(socket.StillOpen(), c.open);
    EXPECT_EQ(probe.events, c.events);
    EXPECT_EQ(socket.Active(), c.open);
    if (c.device == Device::Sent) {
      ASSERT_TRUE(DeliverUntil([&] { return probe.Saw("read"); }));
    }
    DeliverQuietly();
    unhandled.clear();
  }
}

// What the device's system never acknowledged, in the disconnect notification of a connection
// it closed in order: a request written after its close reached nothing; one written before it
// was received, read or not.
TEST_F(AsioSocket, UnacknowledgedTellsARequestTheClosedDeviceNeverReceived) {
  for (const bool writtenAfterTheClose : {true, false}) {
    SCOPED_TRACE(writtenAfterTheClose ? "written after the device's close" : "written before it");
    Listener listener;
    long unacknowledged = -2;
    TSocketHandlers handlers;
    const AsioClientSocket* made = nullptr;
    handlers.OnDisconnect = [&](TClientSocket& s) { unacknowledged = s.Unacknowledged(); };
    handlers.OnRead = [&](TClientSocket& s) {
      char buffer[64];
      s.ReceiveBuf(buffer, sizeof buffer);
    };
    AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), handlers);
    made = &socket;
    socket.Open();
    ASSERT_TRUE(DeliverUntil([&] { return made->Active(); }));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    if (!writtenAfterTheClose) {
      ASSERT_EQ(socket.SendBuf("request"), 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    listener.Close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (writtenAfterTheClose) {
      // the device's close is here, not yet looked at; the system still takes a send
      ASSERT_EQ(socket.SendBuf("request"), 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(socket.StillOpen());
    EXPECT_EQ(unacknowledged, writtenAfterTheClose ? 7 : 0);
    DeliverQuietly();
    unhandled.clear();
  }
}

// A send that fails raises to its caller, the link service, which goes on; the error is
// raised once more at the next delivery, so that it reaches the event log like any other.
TEST_F(AsioSocket, AFailedSendIsReportedAtTheNextDeliveryOnce) {
  Listener listener;
  Probe probe;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), probe.Handlers());
  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  listener.Close(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // the device has closed: the first send meets its reset, a later one fails
  std::string raised;
  for (int attempt = 0; attempt < 3 && raised.empty(); ++attempt) {
    try {
      socket.SendBuf("request");
    } catch (const ESocketError& e) {
      raised = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(raised.find("), on API 'send'"), std::string::npos) << raised;
  EXPECT_FALSE(socket.Active());
  DeliverQuietly();
  EXPECT_EQ(unhandled, std::vector<std::string>{raised});
}

TEST_F(AsioSocket, AnAttemptCountsAsUnderWayFromOpenUntilItsOutcome) {
  Listener listener;
  Probe accepted;
  accepted.showAttempt = true;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), accepted.Handlers());
  EXPECT_FALSE(socket.Connecting());
  socket.Open();
  EXPECT_TRUE(socket.Connecting());
  ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
  EXPECT_EQ(accepted.events, (std::vector<std::string>{"lookup inactive attempting",
                                                       "connecting inactive attempting", "connect active"}));
  EXPECT_FALSE(socket.Connecting());
  socket.Close();
  EXPECT_FALSE(socket.Connecting());

  Probe refused;
  refused.showAttempt = true;
  refused.clearErrors = true;
  AsioClientSocket& other = Make("127.0.0.1", RefusingPort(), refused.Handlers());
  other.Open();
  EXPECT_TRUE(other.Connecting());
  ASSERT_TRUE(DeliverUntil([&] { return refused.Saw("error eeConnect 111"); }));
  EXPECT_FALSE(other.Connecting());
  EXPECT_EQ(refused.events.front(), "lookup inactive attempting");
  EXPECT_TRUE(unhandled.empty());
}

// Whether the attempt is still being looked up, or its handshake has been completed by the
// system but not yet reported, nothing of it comes back once it is closed.
TEST_F(AsioSocket, CloseAbandonsAnAttemptWithoutAnyNotification) {
  Listener listener;
  Probe looking;
  AsioClientSocket& first = Make("127.0.0.1", listener.Port(), looking.Handlers());
  first.Open();
  first.Close();
  EXPECT_FALSE(first.Connecting());
  DeliverQuietly();
  EXPECT_EQ(looking.events, std::vector<std::string>{"lookup inactive"});
  EXPECT_EQ(listener.Accept(kQuiet), -1);

  Probe handshaken;
  AsioClientSocket& second = Make("127.0.0.1", listener.Port(), handshaken.Handlers());
  second.Open();
  // the wait holds the lookup's completion back, and the delivery after a wait starts the
  // connection without asking the reactor again: its completion stays unreported
  factory.WaitForActivity(static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  Deliver();
  ASSERT_EQ(handshaken.events, (std::vector<std::string>{"lookup inactive", "connecting inactive"}));
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!tcp_table::ConnectionTo(listener.Port(), {tcp_table::kEstablished}) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second.Connecting());
  second.Close();
  EXPECT_FALSE(second.Connecting());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(PeerSeesEnd(peer));
  DeliverQuietly();
  EXPECT_EQ(handshaken.events.size(), 2u);
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(unhandled.empty());
}

// Opening again while an attempt is under way, in its lookup or in a handshake slower than the
// link service's retry interval, lets it go on: one connection, one set of notifications.
TEST_F(AsioSocket, OpeningDuringAnAttemptLetsItGoOn) {
  const std::vector<std::string> once{"lookup inactive", "connecting inactive", "connect active"};
  Listener listener;
  Probe looking;
  AsioClientSocket& first = Make("127.0.0.1", listener.Port(), looking.Handlers());
  first.Open();
  first.Open();
  ASSERT_TRUE(DeliverUntil([&] { return first.Active(); }));
  EXPECT_GE(listener.Accept(), 0);
  DeliverQuietly();
  EXPECT_EQ(looking.events, once);
  EXPECT_EQ(listener.Accept(kQuiet), -1);

  StalledListener stalled;
  const std::vector<int> fillers = AttemptsTo(stalled.Port());
  auto ourAttempts = [&] {
    std::vector<int> ports = AttemptsTo(stalled.Port());
    std::erase_if(ports, [&](int port) { return std::ranges::find(fillers, port) != fillers.end(); });
    return ports;
  };
  Probe slow;
  AsioClientSocket& second = Make("127.0.0.1", stalled.Port(), slow.Handlers());
  second.Open();
  ASSERT_TRUE(DeliverUntil([&] { return slow.Saw("connecting inactive"); }));
  const std::vector<int> ours = ourAttempts();
  ASSERT_EQ(ours.size(), 1u);

  second.Open();
  DeliverQuietly();
  EXPECT_TRUE(second.Connecting());
  EXPECT_EQ(slow.events.size(), 2u);
  EXPECT_EQ(ourAttempts(), ours);

  stalled.MakeRoom();
  ASSERT_TRUE(DeliverUntil([&] { return second.Active(); }));
  const int peer = stalled.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(PeerPort(peer), ours[0]);
  DeliverQuietly();
  EXPECT_EQ(slow.events, once);
  EXPECT_EQ(stalled.Accept(kQuiet), -1);
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, DestroyedSocketIsNeverNotifiedAgain) {
  Listener listener;
  Probe attempting;
  Probe connected;
  Make("127.0.0.1", listener.Port(), attempting.Handlers()).Open();
  AsioClientSocket& open = Make("127.0.0.1", listener.Port(), connected.Handlers());
  open.Open();
  ASSERT_TRUE(DeliverUntil([&] { return open.Active(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  attempting.events.clear();

  // a connection that is just coming in and data waiting for the other
  Make("127.0.0.1", listener.Port(), attempting.Handlers()).Open();
  ASSERT_EQ(::send(peer, "xyz", 3, 0), 3);
  ::shutdown(peer, SHUT_WR);
  connected.events.clear();
  sockets_.clear();
  DeliverQuietly();
  EXPECT_EQ(attempting.events, std::vector<std::string>{"lookup inactive"});
  EXPECT_TRUE(connected.events.empty());
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, SocketMayBeDestroyedByItsOwnNotification) {
  Listener listener;
  Probe probe;
  TSocketHandlers handlers = probe.Handlers();
  handlers.OnConnect = [&](TClientSocket&) {
    probe.events.push_back("connect");
    sockets_.clear();
  };
  Make("127.0.0.1", listener.Port(), handlers).Open();
  ASSERT_TRUE(DeliverUntil([&] { return probe.Saw("connect"); }));
  DeliverQuietly();
  EXPECT_EQ(probe.events.back(), "connect");
}

// Lookup and connect failures need a network of the test's own: no name
// server is reachable there and the loopback interface is down, so nothing
// leaves the machine. The test runs itself again inside one made by unshare.
bool OnlyLoopbackVisible() {
  std::ifstream devices("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  while (std::getline(devices, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != "lo") return false;
    ++interfaces;
  }
  return interfaces == 1;
}

TEST_F(AsioSocket, LookupAndConnectFailuresInAPrivateNetwork) {
  if (!private_network::Inside()) {
    if (!private_network::Available()) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(private_network::RunCurrentTestInside(), 0);
    return;
  }
  ASSERT_TRUE(OnlyLoopbackVisible()) << "not in a private network namespace: no lookup is made";

  Probe lookup;
  AsioClientSocket& unknown = Make("no-such-host.invalid", 502, lookup.Handlers());
  unknown.Open();
  ASSERT_TRUE(DeliverUntil([&] { return !unhandled.empty(); }));
  DeliverQuietly();
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(unhandled[0].rfind("Windows socket error: ", 0), 0u) << unhandled[0];
  EXPECT_NE(unhandled[0].find("), on API 'ASync Lookup'"), std::string::npos) << unhandled[0];
  ASSERT_EQ(lookup.events.size(), 3u);
  EXPECT_EQ(lookup.events[0], "lookup inactive");
  EXPECT_EQ(lookup.events[1].rfind("error eeLookup ", 0), 0u) << lookup.events[1];
  EXPECT_EQ(lookup.events[2], "disconnect inactive");
  EXPECT_FALSE(unknown.Active());
  EXPECT_FALSE(unknown.Connecting());

  // loopback is down here, so the connection cannot even be started
  unhandled.clear();
  Probe unreachable;
  AsioClientSocket& down = Make("127.0.0.1", 502, unreachable.Handlers());
  down.Open();
  ASSERT_TRUE(DeliverUntil([&] { return !unhandled.empty(); }));
  DeliverQuietly();
  EXPECT_EQ(unhandled, std::vector<std::string>{"Windows socket error: Network is unreachable (101), on API 'connect'"});
  EXPECT_EQ(unreachable.events,
            (std::vector<std::string>{"lookup inactive", "connecting inactive", "disconnect inactive"}));
  EXPECT_FALSE(down.Active());
  EXPECT_FALSE(down.Connecting());
}

// How the dead path is first met.
enum class DeadPathMet { IdleLinkByKeepAlive, UnacknowledgedRequest, SendAfterTheSystemGaveUp };

// A path that silently drops everything: the system gives up on the link after its time-out,
// and the link ends as a failed connection does: one error, reported once, and a disconnect.
TEST_F(AsioSocket, DeadPathEndsTheLinkWithOneErrorAndADisconnect) {
  if (!private_network::Inside()) {
    if (!private_network::Available()) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(private_network::RunCurrentTestInside(), 0);
    return;
  }
  ASSERT_TRUE(private_network::LoopbackUp());
  for (const auto met : {DeadPathMet::IdleLinkByKeepAlive, DeadPathMet::UnacknowledgedRequest,
                         DeadPathMet::SendAfterTheSystemGaveUp}) {
    SCOPED_TRACE(static_cast<int>(met));
    unhandled.clear();
    Listener listener;
    Probe probe;
    AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), probe.Handlers());
    socket.LinkTimeout = 1000;
    socket.Open();
    ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    private_network::DroppedPort path(listener.Port());
    ASSERT_TRUE(path.Drop()) << "nft could not make the rule";
    if (met != DeadPathMet::IdleLinkByKeepAlive) {
      EXPECT_EQ(socket.SendBuf("request"), 7);
    }

    if (met == DeadPathMet::SendAfterTheSystemGaveUp) {
      // nothing is delivered until the system has given up, so the next send meets it first
      const auto end = std::chrono::steady_clock::now() + kDeadline;
      while (tcp_table::ConnectionTo(listener.Port(), {tcp_table::kEstablished}) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(tcp_table::ConnectionTo(listener.Port(), {tcp_table::kEstablished}));
      std::string raised;
      try {
        socket.SendBuf("next");
      } catch (const ESocketError& e) {
        raised = e.what();
      }
      EXPECT_EQ(raised, "Windows socket error: Connection timed out (110), on API 'send'");
      EXPECT_EQ(probe.events.back(), "disconnect inactive");
      EXPECT_EQ(probe.events[probe.events.size() - 2], "error eeSend 110");
      EXPECT_TRUE(unhandled.empty());  // reported with the next delivery
      Deliver();
    } else {
      ASSERT_TRUE(DeliverUntil([&] { return !unhandled.empty(); }));
      ASSERT_GE(probe.events.size(), 2u);
      EXPECT_EQ(probe.events[probe.events.size() - 2], "error eeDisconnect 110");
      EXPECT_EQ(probe.events.back(), "disconnect inactive");
    }
    DeliverQuietly();
    EXPECT_EQ(unhandled, std::vector<std::string>{"Asynchronous socket error 110"});
    EXPECT_FALSE(socket.Active());
    EXPECT_EQ(socket.SendBuf("late"), 0);

    // when the path comes back, the device has received nothing of what was sent into it
    path.Restore();
    pollfd p{peer, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&p, 1, 300) == 0 || ::recv(peer, &byte, 1, MSG_DONTWAIT) <= 0);
  }
}

// The paced wait lets the sockets make progress but runs none of their notifications:
// what came in is held back, ends the wait, and runs, in order, at the next delivery.
TEST_F(AsioSocket, WaitForActivityEndsOnACompletionAndHoldsItsNotificationBack) {
  Listener listener;
  Probe probe;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), probe.Handlers());
  socket.Open();
  // lookup, then connect: each ends one wait without a notification running
  int waits = 0;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!socket.Active() && probe.events.size() < 3 && std::chrono::steady_clock::now() < end) {
    const std::vector<std::string> before = probe.events;
    factory.WaitForActivity(5000);
    ++waits;
    EXPECT_EQ(probe.events, before) << "a notification ran during wait " << waits;
    Deliver();
  }
  EXPECT_EQ(probe.events, (std::vector<std::string>{"lookup inactive", "connecting inactive", "connect active"}));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // data from the peer: the wait ends, the read notification waits for the delivery
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  const auto started = std::chrono::steady_clock::now();
  factory.WaitForActivity(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the arriving data did not end the wait";
  EXPECT_FALSE(probe.Saw("read"));
  Deliver();
  EXPECT_TRUE(probe.Saw("read"));
  EXPECT_TRUE(unhandled.empty());
  ::close(peer);
}

TEST_F(AsioSocket, WakeFromAnotherThreadEndsTheWait) {
  // once before the wait: the next wait ends at once
  factory.Wake();
  auto started = std::chrono::steady_clock::now();
  factory.WaitForActivity(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // during the wait, from the thread that places requests
  std::thread waker([this] {
    std::this_thread::sleep_for(50ms);
    factory.Wake();
  });
  started = std::chrono::steady_clock::now();
  factory.WaitForActivity(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  waker.join();
  Deliver();
  EXPECT_TRUE(unhandled.empty());
}

// Handlers that count read notifications and take `take` bytes at each (none when 0).
struct PartReader {
  int reads = 0;
  int take = 1;
  std::string got;
  TSocketHandlers Handlers() {
    TSocketHandlers h;
    h.OnRead = [this](TClientSocket& s) {
      ++reads;
      if (take == 0) return;
      char buffer[64];
      const int n = s.ReceiveBuf(buffer, take);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    };
    return h;
  }
};

TEST_F(AsioSocket, InputLeftUnreadBringsAnotherNotificationAndInputNobodyReadsNone) {
  Listener listener;
  PartReader reader;
  AsioClientSocket& socket = Make("127.0.0.1", listener.Port(), reader.Handlers());
  socket.Open();
  ASSERT_TRUE(DeliverUntil([&] { return socket.Active(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // one byte taken per notification: the rest is found again with nothing new arriving
  ASSERT_EQ(::send(peer, "abcde", 5, 0), 5);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (reader.got.size() < 5 && std::chrono::steady_clock::now() < end) {
    factory.WaitForActivity(1000);
    Deliver();
  }
  EXPECT_EQ(reader.got, "abcde");
  EXPECT_EQ(reader.reads, 5);

  // a handler that takes nothing gets no further notification, and the wait does not spin
  reader.take = 0;
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  ASSERT_TRUE(DeliverUntil([&] { return reader.reads == 6; }));
  const auto started = std::chrono::steady_clock::now();
  factory.WaitForActivity(300);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "the byte nobody read ended the wait";
  DeliverQuietly();
  EXPECT_EQ(reader.reads, 6);

  // a read outside the notifications takes it and lets the next input notify again
  char byte = 0;
  EXPECT_EQ(socket.ReceiveBuf(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  reader.take = 1;
  ASSERT_EQ(::send(peer, "y", 1, 0), 1);
  ASSERT_TRUE(DeliverUntil([&] { return reader.reads == 7; }));
  EXPECT_EQ(reader.got, "abcdey");
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(AsioSocket, WhileAnotherLinkIsBeingOpenedTheWaitStillEndsOnInputAndOnAWake) {
  Listener listener;
  PartReader reader;
  reader.take = 64;
  AsioClientSocket& open = Make("127.0.0.1", listener.Port(), reader.Handlers());
  open.Open();
  ASSERT_TRUE(DeliverUntil([&] { return open.Active(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // an attempt left under way: the wait now runs in Asio's reactor as well
  StalledListener stalled;
  Probe probe;
  AsioClientSocket& opening = Make("127.0.0.1", stalled.Port(), probe.Handlers(), 1);
  opening.Open();
  ASSERT_TRUE(DeliverUntil([&] { return probe.Saw("connecting inactive"); }));

  // input that comes while the wait is under way
  std::thread device([peer] {
    std::this_thread::sleep_for(50ms);
    ::send(peer, "abc", 3, 0);
  });
  auto started = std::chrono::steady_clock::now();
  factory.WaitForActivity(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "input on the open link did not end the wait";
  device.join();
  Deliver();
  EXPECT_EQ(reader.got, "abc");

  std::thread waker([this] {
    std::this_thread::sleep_for(50ms);
    factory.Wake();
  });
  started = std::chrono::steady_clock::now();
  factory.WaitForActivity(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wake did not end the wait";
  waker.join();
  Deliver();

  EXPECT_FALSE(opening.Active()) << "the attempt was meant to stay under way";
  EXPECT_FALSE(probe.Saw("connect active"));
  EXPECT_TRUE(unhandled.empty());
}

}  // namespace
