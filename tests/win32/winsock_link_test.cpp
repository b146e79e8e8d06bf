// The Asio link socket over Winsock: connections on loopback, replies, the
// disconnect of a close, and the texts of socket errors with Winsock's numbers.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/asio_client_socket.h"
#include "platform/win32/win32_host.h"

namespace {

// A listening or merely bound socket on 127.0.0.1, port chosen by the system.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool listening) {
    WSADATA data;
    // Winsock counts startups, so the matching WSACleanup in the destructor does not end its use
    // by the socket under test.
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int len = sizeof addr;
    // Binding to port 0 lets the system pick one; getsockname is the way to learn which, in
    // network byte order.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Without listening, the port stays taken but refuses connections, which gives the error test
    // a dependable target.
    if (listening) {
      EXPECT_EQ(::listen(socket_, 4), 0);
    }
  }
  ~LoopbackServer() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(socket_);
    WSACleanup();
  }
  // Takes the waiting connection; blocks.
  void Accept() { peer_ = ::accept(socket_, nullptr, nullptr); }
  // Needs a preceding Accept, since it writes to the accepted connection and not to the listening
  // socket.
  void Send(const std::string& bytes) { ::send(peer_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  // Reads what the peer sent until it closes its end; true when it did (a read returns 0).
  bool PeerClosed(std::string* received = nullptr) {
    char buf[256];
    // The bound keeps a peer that never stops sending from holding the test in this loop.
    for (int i = 0; i < 100; ++i) {
      const int n = ::recv(peer_, buf, sizeof buf, 0);
      // Zero is an orderly close; a negative result, such as a reset, counts as not closed.
      if (n <= 0) return n == 0;
      if (received) received->append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  int port = 0;

 private:
  SOCKET socket_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
};

// Notes the notifications in order. The handlers capture this object, so it must outlive the link
// that uses them.
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::string> unhandled;
  std::string data;
  TSocketHandlers Handlers() {
    TSocketHandlers h;
    h.OnLookup = [this](TClientSocket&) { events.push_back("lookup"); };
    h.OnConnecting = [this](TClientSocket&) { events.push_back("connecting"); };
    h.OnConnect = [this](TClientSocket&) { events.push_back("connect"); };
    h.OnDisconnect = [this](TClientSocket&) { events.push_back("disconnect"); };
    h.OnRead = [this](TClientSocket& s) {
      events.push_back("read");
      char buf[1001];
      const int n = s.ReceiveBuf(buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    };
    // The code arrives by reference and is left unchanged; the refused connection test then
    // expects the error to be raised as well.
    h.OnError = [this](TClientSocket&, TErrorEvent kind, int& code) {
      events.push_back("error " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(code));
    };
    return h;
  }
};

// Delivers notifications until `done` holds, at most 10 s.
void DeliverUntil(AsioSocketFactory& factory, Recorder& rec, const std::function<bool()>& done) {
  // 1000 rounds with 10 ms of sleep give the 10 s. Running out is not reported, so callers check
  // the condition again afterwards.
  for (int i = 0; i < 1000 && !done(); ++i) {
    // Exceptions from the delivery end up in unhandled, where the tests look for them.
    factory.DeliverPending([&](const std::exception& e) { rec.unhandled.push_back(e.what()); });
    if (!done()) Sleep(10);
  }
}

TEST(WinsockLink, ConnectsReceivesAReplyAndDisconnectsWithinClose) {
  LoopbackServer server(true);
  AsioSocketFactory factory;
  Recorder rec;
  std::unique_ptr<TClientSocket> link = factory.Create();
  link->Tag = 3;
  link->Host = "127.0.0.1";
  link->Port = server.port + 0x10000;  // only the low 16 bits count
  link->Handlers = rec.Handlers();
  // Open itself reports only the lookup; connecting and connect follow once notifications are
  // delivered.
  link->Open();
  EXPECT_EQ(rec.events, std::vector<std::string>{"lookup"});
  DeliverUntil(factory, rec, [&] { return link->Active(); });
  ASSERT_TRUE(link->Active());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"lookup", "connecting", "connect"}));
  // The system completes a connection to a listening socket by itself, so the link is active
  // before this call, which then returns at once.
  server.Accept();

  // The length is given because the bytes contain zeros, and a plain literal would end at the
  // first one.
  const std::string request("\x00\x07\x00\x00\x00\x06\x11\x03\x00\x00\x00\x0A", 12);
  EXPECT_EQ(link->SendBuf(request), 12);
  const std::string reply("\x00\x07\x00\x00\x00\x05\x11\x03\x02\x12\x34", 11);
  server.Send(reply);
  // A stream may deliver the reply in pieces, so the wait is for the byte count and not for one
  // read.
  DeliverUntil(factory, rec, [&] { return rec.data.size() >= reply.size(); });
  EXPECT_EQ(rec.data, reply);

  // Close reports the disconnect before it returns, with no delivery in between.
  link->Close();
  EXPECT_EQ(rec.events.back(), "disconnect");
  EXPECT_FALSE(link->Active());
  EXPECT_EQ(link->SendBuf("x"), 0);
  std::string atDevice;
  // The request must arrive whole ahead of an orderly end of the stream.
  EXPECT_TRUE(server.PeerClosed(&atDevice));
  EXPECT_EQ(atDevice, request);
  EXPECT_TRUE(rec.unhandled.empty());
}

TEST(WinsockLink, TheDeviceClosingTheConnectionDisconnectsTheLink) {
  // Held by pointer so that the server can be destroyed in mid-test, which closes the accepted
  // connection.
  std::unique_ptr<LoopbackServer> server = std::make_unique<LoopbackServer>(true);
  AsioSocketFactory factory;
  Recorder rec;
  std::unique_ptr<TClientSocket> link = factory.Create();
  link->Host = "127.0.0.1";
  link->Port = server->port;
  link->Handlers = rec.Handlers();
  link->Open();
  DeliverUntil(factory, rec, [&] { return link->Active(); });
  ASSERT_TRUE(link->Active());
  server->Accept();
  server.reset();
  DeliverUntil(factory, rec, [&] { return !link->Active(); });
  EXPECT_FALSE(link->Active());
  EXPECT_EQ(rec.events.back(), "disconnect");
}

TEST(WinsockLink, ARefusedConnectionRaisesTheAsynchronousErrorWithWinsocksNumber) {
  LoopbackServer closed(false);  // bound, not listening: connections are refused
  AsioSocketFactory factory;
  Recorder rec;
  std::unique_ptr<TClientSocket> link = factory.Create();
  link->Host = "127.0.0.1";
  link->Port = closed.port;
  link->Handlers = rec.Handlers();
  link->Open();
  DeliverUntil(factory, rec, [&] { return !rec.unhandled.empty(); });
  // 10061 is WSAECONNREFUSED; the same number must reach OnError with the connect kind and the
  // raised text.
  ASSERT_EQ(rec.unhandled, std::vector<std::string>{"Asynchronous socket error 10061"});
  EXPECT_EQ(rec.events.back(), "error " + std::to_string(static_cast<int>(TErrorEvent::eeConnect)) + " 10061");
  EXPECT_FALSE(link->Active());
}

TEST(WinsockLink, ErrorTextsAreTheSystemsOwn) {
  // the texts the socket raises take the system's message for the Winsock number
  EXPECT_FALSE(SystemErrorText(WSAECONNREFUSED).empty());
  // Searches the whole text, so a line break inside the message fails too.
  EXPECT_EQ(SystemErrorText(WSAECONNREFUSED).find('\n'), std::string::npos);
}

}  // namespace
