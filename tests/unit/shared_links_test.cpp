// Entries that share one connection (Shared_Links=1): which entries are grouped, the one
// socket they get, the order their requests go out in, and where each reply goes.
#include <gtest/gtest.h>

#include <string>

#include "frames/ostrel_obmen.h"
#include "links/link_groups.h"
#include "links/link_service.h"
#include "links/link_sockets.h"
#include "service/gateway_reset.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "unit/fake_link_socket.h"
#include "unit/hex.h"
#include "watch/counters.h"

namespace {

struct Entry {
  const char* host;
  int port;
  bool rtu;
};

class SharedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0x100);
    SetNowSource([this] { return now; });
  }
  void TearDown() override {
    ResetGateway();
    BuildLinkGroups();
    SetNowSource(nullptr);
  }
  // Entries 1, 2, ... as given, serial address = index, unit = 10 + index; then the groups and links.
  void Configure(int shared, std::initializer_list<Entry> entries) {
    ::SharedLinks = shared;
    int i = 1;
    for (const Entry& e : entries) {
      Devs[i].IP = e.host;
      Devs[i].Port = e.port;
      Devs[i].Rtu = e.rtu;
      Devs[i].AddrCom = i;
      Devs[i].AddrTcp = 10 + i;
      ++i;
    }
    BuildLinkGroups();
    for (int d = 1; d < i; ++d) CreateLink(d, LinkHandlers(), factory);
  }
  FakeSocket& SocketOf(int index) { return *static_cast<FakeSocket*>(Socket_DEV[LinkOf(index)].Socket.get()); }
  // The master's read of one register at `reg` from serial address `address`.
  void Ask(int address, int reg) {
    Bytes frame = Hex("00 03 00 00 00 01");
    frame[0] = static_cast<char>(address);
    frame[3] = static_cast<char>(reg);
    RtuReceived(frame + CRC16(frame));
  }
  void ServeAll() {
    for (int i = 1; i <= 4; ++i) ServeLink(i);
  }

  double now = 900.25;
  FakeFactory factory;
};

TEST_F(SharedConnection, EntriesOfOneHostPortAndProtocolGetOneSocket) {
  Configure(1, {{"10.0.0.50", 502, false},
                {"10.0.0.50", 502, false},
                {"10.0.0.50", 503, false},
                {"10.0.0.50", 502, true},
                {"10.0.0.50", 502, false}});
  EXPECT_EQ(factory.made.size(), 3u);  // Dev1+Dev2+Dev5, Dev3, Dev4
  EXPECT_EQ(LinkOf(2), 1);
  EXPECT_EQ(LinkOf(5), 1);
  EXPECT_EQ(LinkOf(3), 3);
  EXPECT_EQ(LinkOf(4), 4);
  EXPECT_EQ(LinkMembers(1), (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(Socket_DEV[2].Socket, nullptr);
  EXPECT_EQ(ConnectionName(1), "Dev1+Dev2+Dev5");
  EXPECT_EQ(ConnectionName(3), "Dev3");
  EXPECT_EQ(ConnectionEntries(1), (std::vector<std::string>{"Dev1", "Dev2", "Dev5"}));
  EXPECT_EQ(ConnectionEntries(3), (std::vector<std::string>{"Dev3"}));
  const TrafficStatus status = TakeTrafficStatus();
  EXPECT_EQ(status.served, 3);  // connections, not entries
}

TEST_F(SharedConnection, AConnectionOfManyEntriesIsNamedByItsFirstFourAndTheirCount) {
  const Entry meter{"10.0.0.50", 502, false};
  Configure(1, {meter, meter, meter, meter, meter, meter});
  EXPECT_EQ(ConnectionName(1), "Dev1+Dev2+Dev3+Dev4+2 more");
  EXPECT_EQ(ConnectionEntries(1), (std::vector<std::string>{"Dev1", "Dev2", "Dev3", "Dev4", "Dev5", "Dev6"}));
}

TEST_F(SharedConnection, WithoutTheKeyEveryEntryHasItsOwn) {
  Configure(0, {{"10.0.0.50", 502, false}, {"10.0.0.50", 502, false}});
  EXPECT_EQ(factory.made.size(), 2u);
  EXPECT_EQ(LinkOf(2), 2);
  EXPECT_EQ(LinkMembers(1), std::vector<int>{1});
}

// Requests wait their turn on the connection, the master's oldest first, one in flight; each
// goes out under an identifier of its own, and a reply goes to the entry that awaits it alone.
TEST_F(SharedConnection, OldestFirstOneAtATimeEachReplyToItsOwnEntry) {
  RequestTimeout = 0;  // the order alone, not the expiry
  Configure(1, {{"10.0.0.50", 502, false}, {"10.0.0.50", 502, false}, {"10.0.0.50", 502, false}});
  FakeSocket& socket = SocketOf(1);
  Ask(3, 0x30);
  Ask(1, 0x10);
  Ask(2, 0x20);
  ServeAll();
  EXPECT_EQ(socket.opens, 1);
  socket.FireConnect();
  ServeAll();
  ServeAll();
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(socket.sent[0][6]), 13);  // Dev3's, the oldest
  const uint16_t id3 = FrameTransId(socket.sent[0]);

  // Dev1's identifier arrives while Dev3's request is in flight: nobody awaits it
  Bytes stray = MakeTcpFrame(Hex("0B 03 02 00 10"), static_cast<uint16_t>(id3 + 1));
  socket.FireRead(stray);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Socket_DEV[i].Reply.empty()) << i;
  EXPECT_EQ(Traffic.rejected.Value(), 1u);

  socket.FireRead(MakeTcpFrame(Hex("0D 03 02 00 30"), id3));
  EXPECT_EQ(Socket_DEV[3].Reply, MakeTcpFrame(Hex("0D 03 02 00 30"), id3));
  Socket_DEV[3].Awaiting = false;  // as its delivery does
  ServeAll();
  ASSERT_EQ(socket.sent.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(socket.sent[1][6]), 11);  // then Dev1's
  EXPECT_NE(FrameTransId(socket.sent[1]), id3);
}

// A request that goes unanswered is given up after Request_Timeout (or its default where none
// is set), so that the next entry's request is not held back for ever: once its late reply has
// come, which finds no entry, or once as long again has passed.
TEST_F(SharedConnection, AnUnansweredRequestIsGivenUpAndItsLateReplyGoesNowhere) {
  for (int timeout : {300, 0}) {
    SCOPED_TRACE(timeout);
    ResetGateway();
    BuildLinkGroups();
    factory.made.clear();
    RequestTimeout = timeout;
    Configure(1, {{"10.0.0.50", 502, false}, {"10.0.0.50", 502, false}});
    FakeSocket& socket = SocketOf(1);
    socket.FireConnect();
    Ask(1, 0x10);
    Ask(2, 0x20);
    ServeAll();
    ASSERT_EQ(socket.sent.size(), 1u);
    const Bytes first = socket.sent[0];
    now += (timeout > 0 ? timeout : kDefaultRequestTimeout) * kMillisecond * 0.9;
    ServeAll();
    EXPECT_EQ(socket.sent.size(), 1u);
    now += (timeout > 0 ? timeout : kDefaultRequestTimeout) * kMillisecond * 0.2;
    if (timeout > 0) Ask(2, 0x21);  // the master asks again after giving up itself
    ServeAll();
    EXPECT_EQ(socket.sent.size(), 1u);  // given up, but its late reply may still come
    socket.FireRead(MakeTcpFrame(Hex("0B 03 02 00 10"), FrameTransId(first)));
    EXPECT_TRUE(Socket_DEV[1].Reply.empty());
    EXPECT_TRUE(Socket_DEV[2].Reply.empty());
    ServeAll();
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(socket.sent[1][6]), 12);
  }
}

// An RTU connection: the request goes out as the RTU frame, and the reply, assembled from its
// pieces, waits as a Modbus TCP reply under the request's identifier; bytes after it, a bad CRC,
// or bytes when nothing is in flight never do.
TEST_F(SharedConnection, RtuRepliesAreAssembledCheckedAndNothingElseKept) {
  RequestTimeout = 500;
  Configure(0, {{"10.0.0.60", 4001, true}});
  FakeSocket& socket = SocketOf(1);
  socket.FireConnect();
  socket.FireRead(Hex("0B 03 02"));  // nothing in flight: dropped
  Ask(1, 0x10);
  ServeLink(1);
  EXPECT_TRUE(socket.sent.empty());  // the connection stays quiet for 30 ms after bytes came
  now += 31 * kMillisecond;
  ServeLink(1);
  ASSERT_EQ(socket.sent.size(), 1u);
  const Bytes rtu = Hex("0B 03 00 10 00 01");
  EXPECT_EQ(socket.sent[0], rtu + CRC16(rtu));
  const Bytes reply = Hex("0B 03 02 12 34");
  const Bytes whole = reply + CRC16(reply);
  socket.FireRead(whole.substr(0, 2));
  socket.FireRead(whole.substr(2, 3));
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
  socket.FireRead(whole.substr(5) + Hex("0B 03"));
  EXPECT_EQ(Socket_DEV[1].Reply, MakeTcpFrame(reply, Socket_DEV[1].AwaitedId));
  EXPECT_TRUE(Socket_DEV[1].RxBuf.empty());  // what followed was dropped

  Socket_DEV[1].Reply.clear();
  Socket_DEV[1].Awaiting = false;
  Ask(1, 0x11);
  now += 31 * kMillisecond;
  ServeLink(1);
  ASSERT_EQ(socket.sent.size(), 2u);
  socket.FireRead(reply + Hex("00 00"));
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
  EXPECT_GE(Traffic.rejected.Value(), 3u);
}

}  // namespace
