// Link creation and release, the connect and disconnect notifications, and the
// reassembly of device replies in the slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/link_sockets.h"
#include "service/gateway_reset.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "unit/fake_link_socket.h"
#include "unit/hex.h"

namespace {

// The worked reply: byte 5 is 05, so the frame is 11 bytes long.
const char* const kReply = "00 07 00 00 00 05 11 03 02 12 34";

// Socket_DEV and Devs are global tables, so each test starts from a reset gateway and leaves one
// behind. A slot owns its socket while the factory keeps plain pointers to what it made, which
// lets a test drive the socket through the fake's Fire methods and then look at the slot.
class LinkSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    // The lambda reads the member at each call and holds this fixture's pointer, so TearDown has
    // to take it out again before the fixture is destroyed.
    SetNowSource([this] { return now; });
  }
  void TearDown() override {
    ResetGateway();
    SetNowSource(nullptr);
  }

  // Creates the link of slot `index` with the real handlers and returns its fake socket.
  FakeSocket& Link(int index) {
    // The reference stays good only while the slot keeps its socket: FreeLink destroys it.
    CreateLink(index, LinkHandlers(), factory);
    return *factory.made.back();
  }

  // A request with identifier `id` is in flight on slot `index`: a reply is owed.
  static void Await(int index, uint16_t id = 7) {
    // Writes the slot directly in place of sending a request. The default identifier 7 is the 00
    // 07 at the head of kReply. Call it after FireConnect, because a new connection clears
    // Awaiting.
    Socket_DEV[index].Awaiting = true;
    Socket_DEV[index].AwaitedId = id;
  }

  double now = 500.25;
  FakeFactory factory;
};

TEST_F(LinkSockets, CreateLinkSetsUpAnUnopenedSocketFromTheEntry) {
  Devs[5].IP = "plc-5.invalid";
  Devs[5].Port = 0x10000 + 502;  // kept as configured; the socket uses the low 16 bits
  TSocket_DEV& slot = Socket_DEV[5];
  // Leftovers from earlier use of the slot: CreateLink must replace the socket, LastTime and
  // Reconnect but leave the connected flag, request, reply and partial bytes as they are.
  slot.Connected = true;
  slot.Request.Put(now, 0, [](uint16_t) { return Bytes("req"); });
  slot.Reply = "rep";
  slot.RxBuf = "rx";

  // Each handler records its own name, so two handlers swapped while being copied to the socket
  // would show up as a wrong order at the end.
  std::vector<std::string> ran;
  TSocketHandlers tmpl;
  tmpl.OnLookup = [&](TClientSocket&) { ran.push_back("lookup"); };
  tmpl.OnConnecting = [&](TClientSocket&) { ran.push_back("connecting"); };
  tmpl.OnConnect = [&](TClientSocket&) { ran.push_back("connect"); };
  tmpl.OnDisconnect = [&](TClientSocket&) { ran.push_back("disconnect"); };
  tmpl.OnRead = [&](TClientSocket&) { ran.push_back("read"); };
  tmpl.OnError = [&](TClientSocket&, TErrorEvent, int&) { ran.push_back("error"); };
  LinkTimeout = 2500;
  CreateLink(5, tmpl, factory);

  ASSERT_EQ(factory.made.size(), 1u);
  FakeSocket& socket = *factory.made[0];
  EXPECT_EQ(slot.Socket.get(), &socket);
  EXPECT_EQ(socket.Tag, 5);
  EXPECT_EQ(socket.Host, "plc-5.invalid");
  // The full number, 66038, reaches the socket; CreateLink itself cuts nothing off.
  EXPECT_EQ(socket.Port, 0x10000 + 502);
  EXPECT_EQ(socket.LinkTimeout, 2500);
  EXPECT_EQ(slot.LastTime, now);
  // Creation only marks the slot for a later connect. The socket is not opened here, which the
  // count of 0 opens confirms.
  EXPECT_TRUE(slot.Reconnect);
  EXPECT_EQ(socket.opens, 0);
  EXPECT_TRUE(slot.Connected);
  EXPECT_EQ(slot.Request.Peek(), "req");
  EXPECT_EQ(slot.Reply, "rep");
  EXPECT_EQ(slot.RxBuf, "rx");

  int code = 0;
  socket.Handlers.OnLookup(socket);
  socket.Handlers.OnConnecting(socket);
  socket.Handlers.OnConnect(socket);
  socket.Handlers.OnDisconnect(socket);
  socket.Handlers.OnRead(socket);
  socket.Handlers.OnError(socket, TErrorEvent::eeConnect, code);
  EXPECT_EQ(ran, (std::vector<std::string>{"lookup", "connecting", "connect", "disconnect", "read", "error"}));
}

TEST_F(LinkSockets, EveryEntryGetsASocketEvenWithoutAHost) {
  FakeSocket& socket = Link(200);
  EXPECT_EQ(socket.Host, "");
  EXPECT_EQ(socket.opens, 0);
  EXPECT_TRUE(Socket_DEV[200].Reconnect);
}

// The exception passes through CreateLink before the slot is touched, so a failed creation leaves
// no time stamp and no reconnect mark without a socket behind them.
TEST_F(LinkSockets, CreateLinkRaisesWhenNoSocketCanBeMade) {
  factory.raises = true;
  EXPECT_THROW(CreateLink(4, LinkHandlers(), factory), ESocketError);
  EXPECT_EQ(Socket_DEV[4].Socket, nullptr);
  EXPECT_EQ(Socket_DEV[4].LastTime, 0);
  EXPECT_FALSE(Socket_DEV[4].Reconnect);
}

// The close has to come before the destruction: it is the disconnect notification that clears
// Connected, as FreeLink does not clear it when there is no socket to close. Request, Reply and
// RxBuf outlive the link.
TEST_F(LinkSockets, FreeLinkClosesWithItsNotificationAndDestroysTheSocket) {
  bool destroyed = false;
  factory.destroyed = &destroyed;
  FakeSocket& socket = Link(8);
  socket.FireConnect();
  TSocket_DEV& slot = Socket_DEV[8];
  slot.Request.Put(now, 0, [](uint16_t) { return Bytes("req"); });
  slot.Reply = "rep";
  slot.RxBuf = "rx";
  ASSERT_TRUE(slot.Connected);

  // From here on the socket reference is dangling, so the checks use only the slot and the
  // destroyed flag.
  FreeLink(8);

  EXPECT_TRUE(destroyed);
  EXPECT_EQ(slot.Socket, nullptr);
  EXPECT_FALSE(slot.Connected);
  EXPECT_EQ(slot.LastTime, 0);
  EXPECT_FALSE(slot.Reconnect);
  EXPECT_EQ(slot.Request.Peek(), "req");
  EXPECT_EQ(slot.Reply, "rep");
  EXPECT_EQ(slot.RxBuf, "rx");
}

TEST_F(LinkSockets, FreeLinkOfAnInactiveSocketOnlyDestroysIt) {
  bool destroyed = false;
  factory.destroyed = &destroyed;
  // The socket is gone by the time of the check, so it leaves its close count here as it is
  // destroyed; -1 would mean that it never was.
  int closes = -1;
  Link(9).closesAtDestruction = &closes;
  FreeLink(9);
  EXPECT_EQ(closes, 1);  // closing an inactive socket does nothing
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(Socket_DEV[9].Connected);
}

// With no socket there is no disconnect notification, so even a stale Connected stays true.
TEST_F(LinkSockets, FreeLinkWithoutASocketChangesOnlyLastTimeAndReconnect) {
  TSocket_DEV& slot = Socket_DEV[11];
  slot.Connected = true;
  slot.LastTime = 42;
  slot.Reconnect = true;
  slot.Reply = "rep";
  FreeLink(11);
  EXPECT_TRUE(slot.Connected);
  EXPECT_EQ(slot.LastTime, 0);
  EXPECT_FALSE(slot.Reconnect);
  EXPECT_EQ(slot.Reply, "rep");
}

TEST_F(LinkSockets, FreeLinkLetsACloseErrorThrough) {
  FakeSocket& socket = Link(12);
  socket.closeRaises = true;
  EXPECT_THROW(FreeLink(12), ESocketError);
}

// The handlers are the same for every link and find their slot by the socket's Tag. Sockets exist
// for entries 0 to kLastDevice, but the whole table is checked, so a write to a wrong slot
// anywhere is noticed.
TEST_F(LinkSockets, ConnectAndDisconnectChangeOnlyTheSlotOfTheirTag) {
  std::vector<FakeSocket*> sockets;
  for (int i = 0; i <= kLastDevice; ++i) sockets.push_back(&Link(i));

  sockets[7]->FireConnect();
  for (int i = 0; i < kTableSize; ++i) EXPECT_EQ(Socket_DEV[i].Connected, i == 7) << i;

  sockets[0]->FireConnect();
  sockets[7]->FireDisconnect();
  for (int i = 0; i < kTableSize; ++i) EXPECT_EQ(Socket_DEV[i].Connected, i == 0) << i;
}

TEST_F(LinkSockets, ErrorNotificationLeavesTheErrorNumber) {
  FakeSocket& socket = Link(3);
  // The handler gets the number by reference and could change it for the caller; the link's
  // handler must not.
  int code = 10061;
  socket.Handlers.OnError(socket, TErrorEvent::eeConnect, code);
  EXPECT_EQ(code, 10061);
}

// The rows below fill these fields by position, so a new field belongs at the end, with a default.
struct ReassemblyCase {
  const char* name;
  std::vector<const char*> chunks;  // one read notification each
  const char* reply;                // Reply afterwards
  const char* rxBuf;                // RxBuf afterwards
  bool replyOnlyAtLast = true;      // Reply stays empty until the last chunk
  int awaited = 7;                  // the identifier of the request in flight
};

// A frame's size is 6 plus the big-endian number in bytes 4 and 5: 00 05 gives 11, and 00 02 gives
// 8, the shortest taken here. 01 05 gives 267, above the longest frame of 260, and 00 00 gives 6,
// so both are discarded at once instead of waiting for more. A complete frame with another
// identifier still fills an empty Reply, as the rows starting with 00 01 show.
TEST_F(LinkSockets, ReassemblyOverChunkings) {
  const ReassemblyCase cases[] = {
      {"whole reply in one read", {kReply}, kReply, ""},
      {"4 then 7", {"00 07 00 00", "00 05 11 03 02 12 34"}, kReply, ""},
      {"9 then 2", {"00 07 00 00 00 05 11 03 02", "12 34"}, kReply, ""},
      {"8 then 3", {"00 07 00 00 00 05 11 03", "02 12 34"}, kReply, ""},
      {"byte by byte",
       {"00", "07", "00", "00", "00", "05", "11", "03", "02", "12", "34"},
       kReply,
       ""},
      // one request is in flight at a time: what follows its reply answers nothing
      {"reply and 3 stray bytes in one read", {"00 07 00 00 00 05 11 03 02 12 34 00 08 00"}, kReply, ""},
      {"two replies in one read, the second awaited",
       {"00 07 00 00 00 05 11 03 02 12 34 00 08 00 00 00 05 11 03 02 56 78"},
       "00 08 00 00 00 05 11 03 02 56 78",
       "", true, 8},
      {"two replies in one read, the first awaited",
       {"00 07 00 00 00 05 11 03 02 12 34 00 08 00 00 00 05 11 03 02 56 78"},
       kReply,
       "", true, 7},
      {"reply, then stray bytes in a later read", {kReply, "00 08 00"}, kReply, "", false},
      {"incomplete reply waits", {"00 07 00 00 00 05 11 03 02"}, "", "00 07 00 00 00 05 11 03 02"},
      {"7-byte stale frame completed by its own length", {"00 01 00 00 00 03 11", "03 00"}, "00 01 00 00 00 03 11 03 00",
       ""},
      {"a frame that claims more takes the next one's head, and the rest out of step goes",
       {"00 01 00 00 00 03 11", kReply}, "00 01 00 00 00 03 11 00 07", ""},
      {"the length's high byte counts", {"00 07 00 00 01 05 11 03 02 12 34"}, "", ""},
      {"a length of 0 counts no reply", {"00 07 00 00 00 00 11 03"}, "", ""},
      {"header alone announcing nothing is taken", {"00 07 00 00 00 02 11 03"}, "00 07 00 00 00 02 11 03", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGateway();
    factory.made.clear();
    FakeSocket& socket = Link(6);
    socket.FireConnect();
    // This follows FireConnect because connecting forgets any awaited request, and the chunks
    // would then be dropped.
    Await(6, static_cast<uint16_t>(c.awaited));
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      socket.FireRead(Hex(c.chunks[i]));
      // Before the last chunk the frame must still be incomplete. The row that gets its whole
      // reply in the first chunk switches this check off.
      if (i + 1 < c.chunks.size() && c.replyOnlyAtLast) {
        EXPECT_TRUE(Socket_DEV[6].Reply.empty()) << "after chunk " << i;
      }
    }
    EXPECT_EQ(ToHex(Socket_DEV[6].Reply), c.reply);
    EXPECT_EQ(ToHex(Socket_DEV[6].RxBuf), c.rxBuf);
    for (int size : socket.readSizes) EXPECT_EQ(size, kLinkReceiveBufferSize);
  }
}

TEST_F(LinkSockets, LongestFrameIsAcceptedInOneRead) {
  FakeSocket& socket = Link(6);
  Await(6);
  // the unit identifier and a PDU of 253 bytes
  Bytes frame = Hex("00 07 00 00 00 FE 11 03");
  // The length 00 FE is 254, so the whole frame is 254 + 6 = 260 bytes; the tail is filler.
  frame.resize(254 + 6, '\x5A');
  socket.FireRead(frame);
  EXPECT_EQ(Socket_DEV[6].Reply, frame);
  EXPECT_TRUE(Socket_DEV[6].RxBuf.empty());
}

TEST_F(LinkSockets, ReadTakesAtMostTheBufferAndTheRestComesWithTheNextRead) {
  FakeSocket& socket = Link(6);
  Await(6);
  // The zero bytes fill exactly one read and the reply sits just behind them. Their length field
  // is 0, so they announce a 6-byte frame and are thrown away whole, leaving the 11 bytes of the
  // reply queued in the fake for the second notification.
  Bytes flood(kLinkReceiveBufferSize + 11, '\0');
  flood.replace(kLinkReceiveBufferSize, 11, Hex(kReply));
  socket.FireRead(flood);
  EXPECT_TRUE(Socket_DEV[6].RxBuf.empty());  // 1001 bytes announcing 6: discarded
  ASSERT_EQ(socket.reads.size(), 1u);
  socket.FireReadNotification();
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), kReply);
}

TEST_F(LinkSockets, ReadThatFindsNothingChangesNothing) {
  FakeSocket& socket = Link(6);
  Await(6);
  socket.FireRead(Hex("00 07 00 00 00 05 11 03 02"));
  // Neither a count of 0 nor a negative one is data or a failure: the 9 bytes already held stay,
  // and the last two still complete the reply.
  for (int count : {0, -1}) {
    socket.reads.push_back({"", count, false});
    socket.FireReadNotification();
    EXPECT_EQ(ToHex(Socket_DEV[6].RxBuf), "00 07 00 00 00 05 11 03 02") << count;
    EXPECT_TRUE(Socket_DEV[6].Reply.empty()) << count;
  }
  socket.FireRead(Hex("12 34"));
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), kReply);
}

// Of two complete replies not yet delivered, the one that answers the request in flight stays.
TEST_F(LinkSockets, AwaitedReplyTakesThePlaceOfAnUntakenOne) {
  FakeSocket& socket = Link(6);
  // Identifier 1 is not the awaited 7, so this reply may be replaced. The frame with identifier 2
  // that comes later may not push out the awaited one.
  Socket_DEV[6].Reply = Hex("00 01 00 00 00 03 11 03 00");
  Socket_DEV[6].Awaiting = true;
  Socket_DEV[6].AwaitedId = 7;
  socket.FireRead(Hex(kReply));
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), kReply);
  socket.FireRead(Hex("00 02 00 00 00 03 11 03 00"));
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), kReply);
}

// What one connection left half-received never completes with another's bytes, and a
// request sent on it is no longer awaited: what comes while nothing is awaited is dropped.
TEST_F(LinkSockets, NewConnectionStartsWithNothingReceivedOrAwaited) {
  FakeSocket& socket = Link(6);
  socket.FireConnect();
  Await(6);
  socket.FireRead(Hex("00 07 00 00"));
  socket.FireDisconnect();
  // Connecting is what empties RxBuf; a dropped link alone keeps it, as the failed read test
  // shows.
  socket.FireConnect();
  EXPECT_EQ(ToHex(Socket_DEV[6].RxBuf), "");
  EXPECT_FALSE(Socket_DEV[6].Awaiting);
  socket.FireRead(Hex(kReply));
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), "");
  EXPECT_EQ(ToHex(Socket_DEV[6].RxBuf), "");
  // The same bytes that were dropped a moment ago are accepted once a request is in flight again.
  Await(6);
  socket.FireRead(Hex(kReply));
  EXPECT_EQ(ToHex(Socket_DEV[6].Reply), kReply);
}

TEST_F(LinkSockets, FailedReadKeepsRxBufAndReplyAndIsDropped) {
  FakeSocket& socket = Link(6);
  socket.FireConnect();
  Await(6);
  socket.FireRead(Hex("00 07 00 00"));
  Socket_DEV[6].Reply = "earlier";
  // The last field makes this read raise. The socket catches the error, reports it as eeReceive
  // and drops the link, so nothing escapes the notification.
  socket.reads.push_back({"", 0, true});
  EXPECT_NO_THROW(socket.FireReadNotification());
  EXPECT_EQ(socket.errors, std::vector<TErrorEvent>{TErrorEvent::eeReceive});
  EXPECT_FALSE(Socket_DEV[6].Connected);
  EXPECT_EQ(ToHex(Socket_DEV[6].RxBuf), "00 07 00 00");
  EXPECT_EQ(Socket_DEV[6].Reply, "earlier");
}

// A reply completed on a connection stays that connection's, also after it closes,
// until the next connection is made.
TEST_F(LinkSockets, ReplyCountsAsTheLatestConnectionsUntilTheNextConnect) {
  FakeSocket& socket = Link(4);
  TSocket_DEV& slot = Socket_DEV[4];
  socket.FireConnect();
  Await(4);
  socket.FireRead(Hex("00 07 00 00 00 05 11 03"));
  // Only 8 of the 11 bytes are in; the flag is set when a frame completes, not when bytes arrive.
  EXPECT_FALSE(slot.ReplyOnLastConnection);  // nothing complete yet
  socket.FireRead(Hex("02 12 34"));
  EXPECT_EQ(ToHex(slot.Reply), kReply);
  EXPECT_TRUE(slot.ReplyOnLastConnection);
  socket.FireDisconnect();
  EXPECT_TRUE(slot.ReplyOnLastConnection);
  socket.FireConnect();
  // Connecting clears the flag but not the reply, so an untaken reply can still be told apart as
  // one from an earlier connection.
  EXPECT_FALSE(slot.ReplyOnLastConnection);
  EXPECT_EQ(ToHex(slot.Reply), kReply);
}

}  // namespace
