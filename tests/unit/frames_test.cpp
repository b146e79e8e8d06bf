// CRC, request recognition and routing, and reply conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "unit/hex.h"
#include "service/gateway_reset.h"

namespace {

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
  }
  void TearDown() override { ResetGateway(); }
};

struct CrcCase {
  const char* input;
  const char* crc;
};

TEST(Crc, ReferenceValues) {
  const CrcCase cases[] = {
      {"", "FF FF"},
      {"31 32 33 34 35 36 37 38 39", "37 4B"},
      {"01 03 00 00 00 0A", "C5 CD"},
      {"01 03 00 00 00 01", "84 0A"},
      {"01 03 02 12 34", "B5 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(CRC16(Hex(c.input))), c.crc) << c.input;
}

TEST(Crc, CheckCrcRules) {
  EXPECT_TRUE(CheckCRC(Hex("01 03 00 00 00 0A C5 CD")));
  EXPECT_FALSE(CheckCRC(Hex("01 03 00 00 00 0A CD C5")));  // high byte first
  EXPECT_FALSE(CheckCRC(Hex("")));
  EXPECT_FALSE(CheckCRC(Hex("FF")));
  EXPECT_FALSE(CheckCRC(Hex("FF FF")));  // the CRC of nothing is still too short
  const Bytes one = Hex("42");
  EXPECT_TRUE(CheckCRC(one + CRC16(one)));  // 3 bytes: the CRC of the first byte alone
}

TEST(Crc, EverySingleBitFlipIsCaught) {
  const Bytes frame = Hex("01 03 00 00 00 0A C5 CD");
  for (size_t i = 0; i < frame.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      EXPECT_FALSE(CheckCRC(bad)) << "byte " << i << " bit " << bit;
    }
}

TEST_F(Frames, WorkedExampleRoutesAndRewritesAddress) {
  Devs[3].AddrCom = 1;
  Devs[3].AddrTcp = 17;
  RtuReceived(Hex("01 03 00 00 00 0A C5 CD"));
  const Bytes request = Socket_DEV[3].Request.Peek();
  ASSERT_EQ(request.size(), 12u);
  EXPECT_EQ(ToHex(request.substr(2)), "00 00 00 06 11 03 00 00 00 0A");
  EXPECT_EQ(FrameTransId(request), Devs[3].TransId.load());
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Frames, AddrTcpZeroKeepsAddress) {
  Devs[3].AddrCom = 1;
  RtuReceived(Hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(ToHex(Socket_DEV[3].Request.Peek().substr(2)), "00 00 00 06 01 03 00 00 00 0A");
}

// Each slot counts its identifiers through the whole 16-bit range: a late reply can carry
// the identifier of a newer request only after 65536 requests to the same device.
TEST_F(Frames, TransIdsCountThroughSixteenBitsPerSlot) {
  SeedTransIds(0xFFF0);
  const uint16_t start1 = static_cast<uint16_t>(0xFFF0 + 1 * 0x9E3);
  std::vector<bool> seen(65536, false);
  for (int n = 0; n < 65536; ++n) {
    PutRequest(Hex("01 03 00 00 00 01"), 1);
    const uint16_t id = Devs[1].TransId.load();
    ASSERT_EQ(id, static_cast<uint16_t>(start1 + n)) << n;
    ASSERT_FALSE(seen[id]) << "identifier " << id << " again after " << n << " requests";
    seen[id] = true;
    ASSERT_EQ(FrameTransId(Socket_DEV[1].Request.Peek()), id);
  }
  // another slot's count is its own
  PutRequest(Hex("02 03 00 00 00 01"), 2);
  EXPECT_EQ(Devs[2].TransId.load(), static_cast<uint16_t>(0xFFF0 + 2 * 0x9E3));
  // a run starts from a value of its own: a few seedings do not all start alike
  std::vector<uint16_t> starts;
  for (int i = 0; i < 4; ++i) {
    SeedTransIds();
    PutRequest(Hex("01 03 00 00 00 01"), 1);
    starts.push_back(Devs[1].TransId.load());
  }
  EXPECT_FALSE(std::all_of(starts.begin(), starts.end(), [&](uint16_t v) { return v == starts[0]; }));
}

struct RoutingCase {
  const char* name;
  int address;
  int expectedEntry;
  int expectedUnit;
};

TEST_F(Frames, RoutingTable) {
  Devs[0].AddrTcp = 9;  // never applied to entry 0
  Devs[2].AddrCom = 5;
  Devs[2].AddrTcp = 256;  // low 8 bits: 0
  Devs[4].AddrCom = 5;    // shadowed by entry 2
  Devs[6].AddrCom = 6;
  Devs[6].AddrTcp = -1;  // low 8 bits: 255
  Devs[7].AddrCom = 7 + 256;  // whole-integer compare: never matches 7
  Devs[8].AddrCom = 8;
  Devs[8].AddrTcp = 257;
  for (int i = 9; i <= kLastDevice; ++i) Devs[i].AddrCom = 1000 + i;
  Devs[1].AddrCom = 1000;
  Devs[3].AddrCom = 1003;
  Devs[5].AddrCom = 1005;
  const RoutingCase cases[] = {
      {"first of two equal AddrCom wins", 5, 2, 0},
      {"negative AddrTcp gives 255", 6, 6, 255},
      {"AddrCom above 255 never matches", 7, 0, 7},
      {"257 gives unit 1", 8, 8, 1},
      {"unclaimed goes to entry 0 unchanged", 200, 0, 200},
      {"broadcast with every AddrCom set goes to entry 0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SeedTransIds(0);
    for (auto& s : Socket_DEV) s.Request.Clear();
    Bytes frame = Hex("00 03 00 00 00 01");
    frame[0] = static_cast<char>(c.address);
    RtuReceived(frame + CRC16(frame));
    const Bytes request = Socket_DEV[c.expectedEntry].Request.Peek();
    ASSERT_EQ(request.size(), 12u) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(request[6]), c.expectedUnit) << c.name;
  }
}

TEST_F(Frames, BroadcastGoesToFirstEntryWithoutSerialAddress) {
  Devs[1].AddrCom = 1;
  const Bytes frame = Hex("00 06 00 01 00 02");
  RtuReceived(frame + CRC16(frame));
  EXPECT_FALSE(Socket_DEV[2].Request.Empty());
  EXPECT_TRUE(Socket_DEV[0].Request.Empty());
}

// The master has given up on a request that never went out: the newer one takes its
// place under a new transaction identifier, and only the newer one's reply is accepted.
TEST_F(Frames, UnsentRequestIsReplacedUnderANewTransId) {
  Devs[1].AddrCom = 1;
  RtuReceived(Hex("01 03 00 00 00 0A C5 CD"));
  const uint16_t firstId = Devs[1].TransId.load();
  RtuReceived(Hex("01 03 00 00 00 01 84 0A"));
  const uint16_t secondId = Devs[1].TransId.load();
  EXPECT_TRUE(RtuBuffer.empty());
  EXPECT_EQ(secondId, static_cast<uint16_t>(firstId + 1));
  const Bytes request = Socket_DEV[1].Request.Peek();
  EXPECT_EQ(ToHex(request), ToHex(MakeTcpFrame(Hex("01 03 00 00 00 01"), secondId)));

  EXPECT_FALSE(PutRequest(Hex("01 03 00 05 00 01"), 2));  // nothing waited in slot 2
  EXPECT_TRUE(PutRequest(Hex("01 03 00 06 00 01"), 2));   // the unsent one gave way
  Bytes stale = Hex("00 00 00 00 00 05 01 03 02 12 34");
  stale[0] = static_cast<char>(firstId >> 8);
  stale[1] = static_cast<char>(firstId & 0xFF);
  EXPECT_EQ(ToHex(MakeRtuFrame(1, stale)), "");
  Bytes fresh = stale;
  fresh[0] = static_cast<char>(secondId >> 8);
  fresh[1] = static_cast<char>(secondId & 0xFF);
  EXPECT_EQ(ToHex(MakeRtuFrame(1, fresh)), "01 03 02 12 34 B5 33");
}

TEST_F(Frames, ChunkingAndEmptyNotifications) {
  Devs[1].AddrCom = 1;
  const Bytes frame = Hex("01 03 00 00 00 0A C5 CD");
  // byte by byte: recognised at the last byte
  for (char c : frame) RtuReceived(Bytes(1, c));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());
  Socket_DEV[1].Request.Clear();

  // an empty notification changes nothing
  RtuReceived("");
  EXPECT_TRUE(RtuBuffer.empty());
  RtuReceived(frame.substr(0, 3));
  RtuReceived("");
  EXPECT_EQ(RtuBuffer.size(), 3u);
  RtuReceived(frame.substr(3));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Frames, FourByteCrcValidBufferIsNotTested) {
  Devs[1].AddrCom = 1;
  const Bytes two = Hex("01 03");
  RtuReceived(two + CRC16(two));
  EXPECT_EQ(RtuBuffer.size(), 4u);
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
}

// The length field carries the whole length, and the identifier both its bytes: a device
// never reads the tail of one request as another.
TEST_F(Frames, TcpFrameCarriesSixteenBitLengthAndIdentifier) {
  const Bytes big(300, '\x01');
  const Bytes tcp = MakeTcpFrame(big, 0x1234);
  EXPECT_EQ(ToHex(tcp.substr(0, 6)), "12 34 00 00 01 2C");
  EXPECT_EQ(tcp.size(), 306u);
  EXPECT_EQ(FrameTransId(tcp), 0x1234);
}

struct ReplyCase {
  const char* reply;
  const char* result;
};

TEST_F(Frames, ReplyWorkedExamples) {
  Devs[3].AddrCom = 1;
  Devs[3].AddrTcp = 17;
  Devs[3].TransId = 7;
  const ReplyCase cases[] = {
      {"00 07 00 00 00 05 11 03 02 12 34", "01 03 02 12 34 B5 33"},
      {"00 07 00 00 00 03 11 83 02", "01 83 02 C0 F1"},  // an exception goes back under the serial address too
      {"00 08 00 00 00 05 11 03 02 12 34", ""},
      {"00 07 00 00 00 06 11 03 02 12 34", ""},
      {"00 07 00 00 00", ""},
      {"00 07 00 00 00 00", ""},
      {"00 07 12 34 00 05 11 03 02 12 34", "01 03 02 12 34 B5 33"},  // the protocol is not examined
      {"01 07 00 00 00 05 11 03 02 12 34", ""},  // the identifier's high byte differs
      {"00 07 00 00 01 05 11 03 02 12 34", ""},  // the length's high byte counts
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(MakeRtuFrame(3, Hex(c.reply))), c.result) << c.reply;
}

TEST_F(Frames, ReplyEdgeCases) {
  // seven bytes, length 1: the unit identifier alone, no PDU, is never written
  const Bytes seven = Hex("00 00 00 00 00 01 11");
  EXPECT_EQ(MakeRtuFrame(5, seven), "");
  // entry 0 keeps the device's unit identifier
  Devs[0].AddrTcp = 1;
  EXPECT_EQ(ToHex(MakeRtuFrame(0, Hex("00 00 00 00 00 05 11 03 02 12 34"))).substr(0, 2), "11");
  // more than 261 bytes can never satisfy the length rule
  Bytes huge = Hex("00 00 00 00 00 FF");
  huge += Bytes(256, '\x01');
  EXPECT_EQ(MakeRtuFrame(0, huge), Bytes());
  huge.pop_back();
  EXPECT_EQ(MakeRtuFrame(0, huge).size(), 257u);
}

// A reply to the request in flight goes back under the serial address the master used, whatever
// unit identifier the device put in, the default device's too; it must be whole by the length its
// function code states and answer that request, or it is never written.
TEST_F(Frames, ReplyToTheRequestInFlight) {
  struct Case {
    const char* name;
    int entry;
    const char* reply;   // as the device sent it, identifier 00 09
    const char* result;  // "": not written
  };
  const Case cases[] = {
      {"default device, another unit", 0, "00 09 00 00 00 05 01 03 02 12 34", "07 03 02 12 34 3D 33"},
      {"default device, exception", 0, "00 09 00 00 00 03 FF 83 02", "07 83 02 20 F0"},
      {"entry, another unit", 3, "00 09 00 00 00 05 63 03 02 12 34", "01 03 02 12 34 B5 33"},
      {"length field one short", 0, "00 09 00 00 00 04 01 03 02 12", ""},
      {"byte count not the quantity's", 0, "00 09 00 00 00 07 01 03 04 12 34 56 78", ""},
      {"another function", 0, "00 09 00 00 00 05 01 04 02 12 34", ""},
      {"no PDU", 0, "00 09 00 00 00 01 01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSocket_DEV& slot = Socket_DEV[c.entry];
    Devs[c.entry].TransId.store(9);
    slot.Awaiting = true;
    slot.AwaitedId = 9;
    slot.AwaitedAddress = c.entry == 0 ? 7 : 1;
    const Bytes request = Hex(c.entry == 0 ? "07 03 00 00 00 01" : "11 03 00 00 00 01");
    slot.AwaitedFrame = request + CRC16(request);
    EXPECT_EQ(ToHex(MakeRtuFrame(c.entry, Hex(c.reply))), c.result);
  }
}

}  // namespace
