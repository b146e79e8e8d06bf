// CRC, request recognition and routing, and reply conversion.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "unit/hex.h"

namespace {

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTables();
    ResetTransIdGenerator();
  }
  void TearDown() override { ResetTables(); }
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
  EXPECT_EQ(request[0], 0);
  EXPECT_EQ(static_cast<unsigned char>(request[1]), Devs[3].TransId.load());
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Frames, AddrTcpZeroKeepsAddress) {
  Devs[3].AddrCom = 1;
  RtuReceived(Hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(ToHex(Socket_DEV[3].Request.Peek().substr(2)), "00 00 00 06 01 03 00 00 00 0A");
}

TEST_F(Frames, TransIdSequenceIsFixedAndInRange) {
  std::vector<int> first;
  for (int i = 0; i < 1000; ++i) {
    const int v = DrawTransId();
    ASSERT_LT(v, 250);
    if (i < 5) first.push_back(v);
  }
  ResetTransIdGenerator();
  for (int v : first) EXPECT_EQ(DrawTransId(), v);
  // the sequence every run starts with, on every platform and compiler
  ResetTransIdGenerator();
  std::vector<int> pinned;
  for (int i = 0; i < 8; ++i) pinned.push_back(DrawTransId());
  EXPECT_EQ(pinned, (std::vector<int>{112, 52, 234, 85, 204, 141, 179, 235}));
  // however far ahead identifiers are drawn, the sequence is the engine's output taken by
  // rejection onto 0..249, and a restart part way through starts it over
  ResetTransIdGenerator();
  std::mt19937 engine(5489);
  for (int i = 0; i < 1000; ++i) {
    uint32_t x;
    do {
      x = static_cast<uint32_t>(engine());
    } while (x >= 4294967250u);
    ASSERT_EQ(DrawTransId(), x % 250) << "draw " << i;
  }
  ResetTransIdGenerator();
  DrawTransId();
  ResetTransIdGenerator();
  EXPECT_EQ(DrawTransId(), 112);
}

TEST_F(Frames, TransIdIsUniformOver250Values) {
  std::vector<int> counts(256, 0);
  const int draws = 250 * 400;
  for (int i = 0; i < draws; ++i) ++counts[DrawTransId()];
  for (int v = 0; v < 250; ++v) {
    EXPECT_GT(counts[v], 300) << v;
    EXPECT_LT(counts[v], 500) << v;
  }
  for (int v = 250; v < 256; ++v) EXPECT_EQ(counts[v], 0);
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
    ResetTransIdGenerator();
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
  const uint8_t firstId = Devs[1].TransId.load();
  RtuReceived(Hex("01 03 00 00 00 01 84 0A"));
  const uint8_t secondId = Devs[1].TransId.load();
  EXPECT_TRUE(RtuBuffer.empty());

  ResetTransIdGenerator();
  const uint8_t drawn[] = {DrawTransId(), DrawTransId()};
  EXPECT_EQ(firstId, drawn[0]);
  EXPECT_EQ(secondId, drawn[1]);
  ASSERT_NE(firstId, secondId);
  const Bytes request = Socket_DEV[1].Request.Peek();
  EXPECT_EQ(ToHex(request), ToHex(MakeTcpFrame(Hex("01 03 00 00 00 01"), secondId)));

  EXPECT_FALSE(PutRequest(Hex("01 03 00 05 00 01"), 2));  // nothing waited in slot 2
  EXPECT_TRUE(PutRequest(Hex("01 03 00 06 00 01"), 2));   // the unsent one gave way
  Bytes stale = Hex("00 00 00 00 00 05 01 03 02 12 34");
  stale[1] = static_cast<char>(firstId);
  EXPECT_EQ(ToHex(MakeRtuFrame(1, stale)), "");
  Bytes fresh = stale;
  fresh[1] = static_cast<char>(secondId);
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

TEST_F(Frames, TcpFrameLengthIsModulo256) {
  const Bytes big(300, '\x01');
  const Bytes tcp = MakeTcpFrame(big, 9);
  EXPECT_EQ(static_cast<unsigned char>(tcp[5]), 300 % 256);
  EXPECT_EQ(tcp[4], 0);
  EXPECT_EQ(tcp.size(), 306u);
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
      {"00 07 00 00 00 03 11 83 02", "11 83 02 C1 34"},
      {"00 08 00 00 00 05 11 03 02 12 34", ""},
      {"00 07 00 00 00 06 11 03 02 12 34", ""},
      {"00 07 00 00 00", ""},
      {"00 07 00 00 00 00", ""},
      {"FF 07 12 34 56 05 11 03 02 12 34", "01 03 02 12 34 B5 33"},  // bytes 0, 2-4 not examined
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(MakeRtuFrame(3, Hex(c.reply))), c.result) << c.reply;
}

TEST_F(Frames, ReplyEdgeCases) {
  // seven bytes, length 1: the unit identifier and its CRC
  const Bytes seven = Hex("00 00 00 00 00 01 11");
  EXPECT_EQ(MakeRtuFrame(5, seven), Hex("11") + CRC16(Hex("11")));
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

}  // namespace
