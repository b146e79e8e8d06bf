// Finding request frames in the serial byte stream: long requests in pieces,
// bytes in front of a frame, the 256-byte buffer, and the frames the original
// 30-byte rule recognised.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "unit/hex.h"
#include "unit/original_rule.h"

namespace {

Bytes Sealed(const Bytes& body) { return body + CRC16(body); }

// Write multiple registers: `count` registers from 0, each holding its own index.
Bytes WriteRegisters(int address, int count) {
  Bytes body{static_cast<char>(address), 0x10, 0x00, 0x00, 0x00, static_cast<char>(count),
             static_cast<char>(count * 2)};
  for (int i = 0; i < count; ++i) {
    body.push_back(0);
    body.push_back(static_cast<char>(i));
  }
  return Sealed(body);
}

// The longest frame: write file record with one sub-request of 122 registers (byte
// count 251), 256 bytes from address to CRC.
Bytes LongestFrame(int address) {
  Bytes body{static_cast<char>(address), 0x15, static_cast<char>(251), 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 122};
  for (int i = 0; i < 244; ++i) body.push_back(static_cast<char>(i * 7));
  return Sealed(body);
}

Bytes Read(int address) { return Sealed(Bytes{static_cast<char>(address), 0x03, 0x00, 0x10, 0x00, 0x02}); }

// `size` bytes that hold no frame of their own.
Bytes Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::vector<Bytes> Pieces(const Bytes& bytes, size_t size) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  return out;
}

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTables();
    ResetTransIdGenerator();
    ResetRtuBuffer();
  }
  void TearDown() override {
    ResetTables();
    BuildRoutes();
  }
  // Entry `index` served on loopback for serial address `address`.
  void Serve(int index, int address) {
    Devs[index].IP = "127.0.0.1";
    Devs[index].AddrCom = address;
    Devs[index].AddrTcp = 1;
    Devs[index].Port = 502;
    BuildRoutes();
  }
  // The RTU frame, without its CRC, that waits in slot `index` (unit identifier as sent).
  Bytes Waiting(int index) {
    const Bytes request = Socket_DEV[index].Request.Peek();
    return request.size() > 6 ? request.substr(6) : Bytes();
  }
  // Unit identifier 1, as Serve rewrites it.
  static Bytes AsForwarded(const Bytes& frame) {
    Bytes body = frame.substr(0, frame.size() - 2);
    body[0] = 1;
    return body;
  }
};

TEST_F(Assembly, RoutableAddressesFollowTheRouting) {
  Serve(4, 7);
  Devs[5].AddrCom = 9;  // claims 9 without being served
  BuildRoutes();
  EXPECT_TRUE(Routable(7));
  EXPECT_FALSE(Routable(9));
  EXPECT_FALSE(Routable(8));
  EXPECT_FALSE(Routable(0));

  // with the default device served every unclaimed address reaches it, but not 9,
  // which entry 5 takes and never sends
  Devs[0].IP = "127.0.0.1";
  Devs[0].AddrTcp = 1;
  BuildRoutes();
  EXPECT_TRUE(Routable(8));
  EXPECT_TRUE(Routable(7));
  EXPECT_FALSE(Routable(9));
  // a broadcast goes to the first entry without a serial address, which is not served
  EXPECT_FALSE(Routable(0));
}

struct StatedCase {
  const char* bytes;
  size_t length;
};

TEST(StatedLengths, FollowTheFunctionCodes) {
  const StatedCase cases[] = {
      {"01 01", 8}, {"01 02", 8}, {"01 03", 8}, {"01 04", 8}, {"01 05", 8}, {"01 06", 8}, {"01 08", 8},
      {"01 16", 10},                              // mask write register
      {"01 18", 6},                               // read FIFO queue
      {"01 2B 0E", 7},                            // read device identification
      {"01 2B 0D", 0},                            // other encapsulated transports: no length stated
      {"01 2B", 0},                               // the MEI type has not arrived
      {"01 10 00 00 00 14 28", 49},               // 20 registers
      {"01 0F 00 00 00 10 02", 11},               // 16 coils
      {"01 10 00 00 00 7B F6", 255},              // 123 registers, the most allowed
      {"01 10 00 00 00 7B", 0},                   // byte count not there yet
      {"01 14 0E", 19},                           // read file record
      {"01 15 FB", 256},                          // write file record, byte count 251
      {"01 17 00 00 00 01 00 00 00 02 04", 17},   // read/write multiple registers
      {"01 07", 0}, {"01 11", 0}, {"01 41", 0}, {"01 83", 0},  // too short, user-defined, exception
      {"01", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StatedLength(Hex(c.bytes), 0), c.length) << c.bytes;
  EXPECT_EQ(StatedLength(Hex("AA BB 01 10 00 00 00 02 04"), 2), 13u);
}

// Requests of 8, 49, 255 and 256 bytes cut as a 16550 would (14-byte pieces), as a
// USB adapter would (up to 64), and byte by byte: each recognised at its last byte.
TEST_F(Assembly, LongRequestsInPiecesAreRecognised) {
  Serve(1, 1);
  const Bytes frames[] = {Read(1), WriteRegisters(1, 20), WriteRegisters(1, 123), LongestFrame(1)};
  for (const Bytes& frame : frames)
    for (size_t piece : {size_t{1}, size_t{14}, size_t{64}}) {
      const std::vector<Bytes> pieces = Pieces(frame, piece);
      for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        RtuReceived(pieces[i]);
        ASSERT_TRUE(Socket_DEV[1].Request.Empty()) << frame.size() << " bytes, piece " << i;
      }
      RtuReceived(pieces.back());
      EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(frame))) << frame.size() << " bytes in " << piece;
      EXPECT_TRUE(RtuBuffer.empty());
      Socket_DEV[1].Request.Clear();
    }
}

// What the original rule recognised in one notification, and as 30 + 11 bytes, it
// still does; as 31 + 10 bytes, which that rule lost, too.
TEST_F(Assembly, LongFramesWholeOrInAnyPieces) {
  Devs[1].AddrCom = 1;
  Bytes body = Hex("01 10 00 00 00 10 20");
  body += Bytes(32, '\x11');
  const Bytes frame = Sealed(body);  // 41 bytes
  for (size_t first : {frame.size(), size_t{30}, size_t{31}}) {
    RtuReceived(frame.substr(0, first));
    RtuReceived(frame.substr(first));
    EXPECT_EQ(Socket_DEV[1].Request.Peek().size(), frame.size() + 4) << first;
    EXPECT_TRUE(RtuBuffer.empty());
    Socket_DEV[1].Request.Clear();
  }
}

// A user-defined function code states no length: such a request is found whole,
// from the first byte of the buffer, at any length up to the longest frame.
TEST_F(Assembly, UnknownFunctionCodeIsRecognisedFromTheStartOfTheBuffer) {
  Devs[2].AddrCom = 2;
  Bytes body{2, 0x41};
  body += Noise(252, 3);
  const Bytes frame = Sealed(body);  // 256 bytes
  for (const Bytes& piece : Pieces(frame, 14)) RtuReceived(piece);
  EXPECT_EQ(Waiting(2), frame.substr(0, frame.size() - 2));
}

struct NoiseCase {
  const char* name;
  size_t noise;
  bool sameNotification;
};

// Bytes in front of a request, in its own notification or in an earlier one: the
// request is recognised, everything in front of it dropped, and the next one works.
TEST_F(Assembly, NoiseInFrontOfARequest) {
  Serve(1, 1);
  const NoiseCase cases[] = {
      {"1 byte, same", 1, true},     {"1 byte, earlier", 1, false},   {"5 bytes, same", 5, true},
      {"5 bytes, earlier", 5, false}, {"40 bytes, same", 40, true},   {"40 bytes, earlier", 40, false},
      {"300 bytes, same", 300, true}, {"300 bytes, earlier", 300, false},
  };
  const Bytes frames[] = {Read(1), WriteRegisters(1, 20), WriteRegisters(1, 123)};
  unsigned seed = 1;
  for (const auto& c : cases)
    for (const Bytes& frame : frames) {
      const Bytes noise = Noise(c.noise, ++seed);
      const size_t head = frame.size() / 2;
      if (c.sameNotification) {
        RtuReceived(noise + frame.substr(0, head));
      } else {
        RtuReceived(noise);
        RtuReceived(frame.substr(0, head));
      }
      for (const Bytes& piece : Pieces(frame.substr(head), 14)) RtuReceived(piece);
      EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(frame))) << c.name << ", " << frame.size();
      EXPECT_TRUE(RtuBuffer.empty()) << c.name;
      Socket_DEV[1].Request.Clear();
      RtuReceived(Read(1));
      EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(Read(1)))) << c.name << ": the next request";
      Socket_DEV[1].Request.Clear();
    }
}

TEST_F(Assembly, FrameCutShortOrTwoInOneNotification) {
  Serve(1, 1);
  Serve(2, 2);
  // the head of a request whose tail never came, then a whole one
  RtuReceived(WriteRegisters(2, 20).substr(0, 30));
  RtuReceived(Read(1));
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(Read(1))));
  EXPECT_TRUE(Socket_DEV[2].Request.Empty());
  Socket_DEV[1].Request.Clear();

  // two requests in one notification: the one that ends it
  RtuReceived(Read(2) + Read(1));
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(Read(1))));
  EXPECT_TRUE(Socket_DEV[2].Request.Empty());
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Assembly, OnlyRoutableAddressesAreFoundBehindOtherBytes) {
  Devs[3].AddrCom = 3;  // claimed, but never sent: not served
  Serve(1, 1);
  const Bytes noise = Hex("AA 55");
  RtuReceived(noise + Read(3));
  EXPECT_TRUE(Socket_DEV[3].Request.Empty());
  EXPECT_EQ(RtuBuffer.size(), 10u);
  RtuReceived(Read(1));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());

  // with the default device served every unclaimed address is found
  Devs[0].IP = "127.0.0.1";
  Devs[0].AddrTcp = 1;
  BuildRoutes();
  RtuReceived(noise + Read(77));
  EXPECT_EQ(ToHex(Waiting(0)), ToHex(Read(77).substr(0, 6)));
}

// Behind other bytes a request is taken only at the length its function code states.
TEST_F(Assembly, StatedLengthMustMatchBehindOtherBytes) {
  Serve(1, 1);
  // a CRC-valid tail whose function code says 8 bytes while it has 9
  RtuReceived(Hex("AA") + Sealed(Hex("01 03 00 00 00 0A 00")));
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
  // a user-defined code behind fewer than 31 bytes waits, as under the original rule
  ResetRtuBuffer();
  const Bytes user = Sealed(Hex("01 41 01 02 03"));
  RtuReceived(Hex("AA BB"));
  RtuReceived(user);
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
  // and behind more than 30, where that rule emptied the buffer, it is recognised
  RtuReceived(Noise(31, 9));
  RtuReceived(user);
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(user)));
}

TEST_F(Assembly, BufferKeepsTheNewest256Bytes) {
  Serve(1, 1);
  Bytes fed;
  for (unsigned seed = 20; fed.size() < 1000; ++seed) {
    const Bytes noise = Noise(37, seed);
    fed += noise;
    RtuReceived(noise);
    ASSERT_LE(RtuBuffer.size(), kLongestRtuFrame);
  }
  for (int i = 0; i <= kLastDevice; ++i) ASSERT_TRUE(Socket_DEV[i].Request.Empty()) << i;
  EXPECT_EQ(RtuBuffer, fed.substr(fed.size() - kLongestRtuFrame));
  // one notification far longer than the buffer
  RtuReceived(Noise(5000, 99));
  EXPECT_EQ(RtuBuffer.size(), kLongestRtuFrame);
}

TEST_F(Assembly, EmptiedFromOutsideStartsAfresh) {
  Serve(1, 1);
  RtuReceived(Noise(100, 5));
  RtuBuffer.clear();
  RtuReceived(Read(1).substr(0, 4));
  RtuReceived(Read(1).substr(4));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());
}

// Random streams of noise and requests in random pieces: every frame the original rule
// takes is taken too, with the same bytes, whichever others are taken besides.
TEST_F(Assembly, EveryFrameTheOriginalRuleTakesIsTaken) {
  for (int address = 1; address <= 4; ++address) Devs[address].AddrCom = address;  // none served
  Serve(5, 5);
  std::mt19937 random(42);
  OriginalRule original;
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes stream;
    switch (random() % 4) {
      case 0: stream = Noise(random() % 40, static_cast<unsigned>(random())); break;
      case 1: stream = Read(static_cast<int>(random() % 6)); break;
      case 2: stream = WriteRegisters(static_cast<int>(random() % 6), static_cast<int>(random() % 30) + 1); break;
      default: stream = Sealed(Bytes{static_cast<char>(random() % 6), 0x41, 0x01}); break;
    }
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = 1 + random() % 20;
      const Bytes part = stream.substr(at, piece);
      at += piece;
      const Bytes expected = original.Add(part);
      RtuReceived(part);
      Bytes got;
      for (int i = 0; i <= kLastDevice; ++i)
        if (!Socket_DEV[i].Request.Empty()) {
          got = Socket_DEV[i].Request.Take().substr(6);
          if (i == 5) got[0] = 5;  // undo the unit identifier rewrite
        }
      if (!expected.empty()) {
        ++taken;
        ASSERT_EQ(ToHex(got), ToHex(expected)) << "round " << round;
      }
    }
  }
  EXPECT_GT(taken, 300);
}

}  // namespace
