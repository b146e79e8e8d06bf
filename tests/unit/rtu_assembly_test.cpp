// Finding request frames in the serial byte stream: long requests in pieces,
// bytes in front of a frame, the quiet line after them, the 256-byte buffer, and the
// property over generated master traffic.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "unit/hex.h"
#include "unit/master_traffic.h"
#include "service/gateway_reset.h"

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

// Counts every request placed, replaced ones included, while it lives.
struct PlacedCounter : RequestListener {
  PlacedCounter() { SetRequestListener(this); }
  ~PlacedCounter() override { SetRequestListener(nullptr); }
  void RequestPlaced() override { ++count; }
  int count = 0;
};

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
    ResetRtuBuffer();
  }
  void TearDown() override {
    ResetGateway();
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

struct FitCase {
  const char* bytes;
  RequestFit fit;
  size_t length;
};

// What the bytes at the front say of a request: its length where the code states one and the
// fields are a request's, no request where they are not, and pending until the bytes that tell
// have come.
TEST(RequestFits, FollowTheFunctionCodesAndTheirFields) {
  using F = RequestFit;
  const FitCase cases[] = {
      {"01 03 00 00 00 0A", F::Length, 8}, {"01 04 00 00 00 7D", F::Length, 8},
      {"01 03 00 00 00 7E", F::No, 0},    // more than 125 registers
      {"01 03 00 00 00 00", F::No, 0},    // none
      {"01 01 00 00 07 D0", F::Length, 8}, {"01 02 00 00 07 D1", F::No, 0},  // 2000 bits at most
      {"01 05 00 01 FF 00", F::Length, 8}, {"01 05 00 01 12 34", F::No, 0},  // a coil is on or off
      {"01 06", F::Length, 8},
      {"01 07", F::Length, 4}, {"01 0B", F::Length, 4}, {"01 0C", F::Length, 4}, {"01 11", F::Length, 4},
      {"01 08 00 0A", F::Length, 8}, {"01 08 00 00", F::None, 0}, {"01 08 01 00", F::No, 0},
      {"01 16", F::Length, 10},                              // mask write register
      {"01 18", F::Length, 6},                               // read FIFO queue
      {"01 2B 0E 01", F::Length, 7}, {"01 2B 0E 05", F::No, 0},  // read device identification
      {"01 2B 0D", F::None, 0},                              // other encapsulated transports
      {"01 10 00 00 00 14 28", F::Length, 49},               // 20 registers
      {"01 10 00 00 00 14 27", F::No, 0},                    // a byte count that does not fit
      {"01 10 00 00 00 7B F6", F::Length, 255},              // 123 registers, the most allowed
      {"01 0F 00 00 00 10 02", F::Length, 11},               // 16 coils
      {"01 0F 00 00 00 10 03", F::No, 0},
      {"01 14 0E 06", F::Length, 19},                        // read file record
      {"01 14 0E 05", F::No, 0},                             // reference type 6 only
      {"01 15 FB 06", F::Length, 256},                       // write file record, byte count 251
      {"01 15 06", F::No, 0},                                // shorter than one sub-request
      {"01 17 00 00 00 01 00 00 00 02 04", F::Length, 17},   // read/write multiple registers
      {"01 17 00 00 00 01 00 00 00 02 05", F::No, 0},
      {"01", F::Pending, 0}, {"01 03 00 00 00", F::Pending, 0}, {"01 10 00 00 00 7B", F::Pending, 0},
      {"01 2B", F::Pending, 0}, {"01 14", F::Pending, 0},
      {"01 41", F::None, 0}, {"01 83", F::None, 0},          // user-defined, an exception
  };
  for (const auto& c : cases) {
    size_t length = 99;
    EXPECT_EQ(FitRequest(Hex(c.bytes), 0, length), c.fit) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
    EXPECT_EQ(StatedLength(Hex(c.bytes), 0), c.fit == F::Length ? c.length : 0u) << c.bytes;
  }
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

// Bytes in front of a request, in its own notification or in an earlier one: the request is
// taken as soon as it is complete, everything in front of it dropped, and the next one after
// it at once. (The noise begins with a byte that is no slave's address: noise that looks like
// the start of a request has a test of its own below.)
TEST_F(Assembly, NoiseInFrontOfARequestCostsItNothing) {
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
      const Bytes noise = Hex("FF") + Noise(c.noise - 1, ++seed);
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
      RtuSilence();
    }
}

// Noise that looks like the start of a request for a served address takes what follows up to
// that request's stated length: what lies inside it is never taken, and the first request that
// begins after its end is.
TEST_F(Assembly, NoiseThatLooksLikeARequestCostsWhatItsLengthCovers) {
  Serve(1, 1);
  PlacedCounter placed;
  // noise, then "01 06": a write of one register, 8 bytes, that would end inside the read
  RtuReceived(Hex("FF FF 01 06"));
  RtuSilence();  // the quiet line does not end it: it may be a write still arriving
  RtuReceived(Read(1));
  EXPECT_EQ(placed.count, 0);
  // the read began inside it: it is lost, and its own length covers its tail
  RtuReceived(Read(1));
  EXPECT_EQ(placed.count, 1);
  EXPECT_TRUE(RtuBuffer.empty());
}

// A single stray byte where a frame begins (a line driver turning on, a glitch), in front of a
// request whose address then reads as a function code: the request is still taken, for every
// stray byte, whether the line went quiet between them or not. (Not so for address 22, the
// code of a 10-byte request: the 8-byte read leaves that frame incomplete until more comes.)
TEST_F(Assembly, StrayByteInFrontOfARequestCostsItNothing) {
  for (int address : {1, 2, 3, 4, 5, 6, 16, 24}) {
    Serve(1, address);
    const Bytes request = Sealed(Bytes{static_cast<char>(address), 0x03, 0x00, 0x01, 0x00, 0x01});
    for (int stray = 0; stray < 256; ++stray)
      for (const bool quiet : {false, true}) {
        ResetRtuBuffer();
        RtuReceived(Bytes(1, static_cast<char>(stray)));
        if (quiet) RtuSilence();
        RtuReceived(request);
        if (Socket_DEV[1].Request.Empty()) RtuSilence();  // the master waits for the reply
        ASSERT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(request))) << address << " behind " << stray << " " << quiet;
        // and it is the master's last request, whose reply is written
        RequestSlot::Waiting waiting;
        ASSERT_TRUE(Socket_DEV[1].Request.Look(waiting));
        ASSERT_EQ(waiting.lineSeq, LastLineRequest()) << address << " behind " << stray << " " << quiet;
        Socket_DEV[1].Request.Clear();
      }
  }
}

TEST_F(Assembly, FrameCutShortTakesWhatItsLengthCovers) {
  Serve(1, 1);
  Serve(2, 2);
  // the head of a request whose tail never came: the quiet line does not end it, and the
  // requests that fill up its stated length are lost with it, up to the first that begins
  // after its end
  PlacedCounter placed;
  const Bytes head = WriteRegisters(2, 20).substr(0, 30);  // 49 bytes stated
  RtuReceived(head);
  RtuSilence();
  for (int i = 0; i < 3; ++i) {
    RtuReceived(Read(1));  // at 30, 38 and 46: the last ends at 54, beyond the write's end
    RtuSilence();
  }
  EXPECT_EQ(placed.count, 0);
  RtuReceived(Read(1));
  EXPECT_EQ(placed.count, 1);
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(Read(1))));
  EXPECT_TRUE(Socket_DEV[2].Request.Empty());
  Socket_DEV[1].Request.Clear();

  // a pause inside a frame, however long, ends nothing: the frame is taken when it completes
  const Bytes write = WriteRegisters(2, 20);
  RtuReceived(write.substr(0, 30));
  for (int i = 0; i < 5; ++i) RtuSilence();
  RtuReceived(write.substr(30));
  EXPECT_EQ(ToHex(Waiting(2)), ToHex(AsForwarded(write)));
  Socket_DEV[2].Request.Clear();

  // two requests in one notification: each at the length its function code states
  ResetRtuBuffer();
  RtuReceived(Read(2) + WriteRegisters(1, 3) + Read(2).substr(0, 3));
  EXPECT_EQ(placed.count, 4);
  EXPECT_EQ(ToHex(Waiting(2)), ToHex(AsForwarded(Read(2))));
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(WriteRegisters(1, 3))));
  EXPECT_EQ(RtuBuffer.size(), 3u);
}

// A request of four bytes (functions 7, 11, 12, 17: address, code, CRC) is forwarded, where a
// frame begins and behind other bytes.
TEST_F(Assembly, FourByteRequestsAreForwarded) {
  Serve(1, 1);
  for (const char* code : {"07", "0B", "0C", "11"}) {
    const Bytes request = Sealed(Hex(std::string("01 ") + code));
    RtuReceived(request);
    EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(request))) << code;
    Socket_DEV[1].Request.Clear();
    RtuReceived(Hex("FF 00 AA") + request);
    EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(request))) << code << " behind other bytes";
    Socket_DEV[1].Request.Clear();
    RtuSilence();
  }
}

// On a line shared with other slaves, the reply of a slave the gateway does not serve is
// measured as that slave's reply, whatever the pauses in it, and the request after it is taken.
TEST_F(Assembly, ReplyOfAnotherSlaveIsMeasuredAsItsReply) {
  Serve(1, 1);
  const Bytes request = Sealed(Hex("05 03 00 00 00 02"));
  const Bytes reply = Sealed(Hex("05 03 04 00 01 00 02"));
  RtuReceived(request);
  RtuSilence();
  RtuReceived(reply.substr(0, 4));
  RtuSilence();  // a pause inside the reply
  RtuReceived(reply.substr(4) + Read(1));
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(Read(1))));
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Assembly, OnlyRoutableAddressesAreFoundBehindOtherBytes) {
  Devs[3].AddrCom = 3;  // claimed, but never sent: not served
  Serve(1, 1);
  const Bytes noise = Hex("AA 55");
  RtuReceived(noise + Read(3));
  RtuSilence();
  EXPECT_TRUE(Socket_DEV[3].Request.Empty());
  EXPECT_TRUE(RtuBuffer.empty());
  RtuReceived(Read(1));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());

  // with the default device served every unclaimed address is found
  Devs[0].IP = "127.0.0.1";
  Devs[0].AddrTcp = 1;
  BuildRoutes();
  RtuReceived(noise + Read(77));
  RtuSilence();
  EXPECT_EQ(ToHex(Waiting(0)), ToHex(Read(77).substr(0, 6)));
}

// Behind other bytes a request is taken only at the length its function code states; a
// code that states none is taken only where a frame is known to begin.
TEST_F(Assembly, StatedLengthMustMatchBehindOtherBytes) {
  Serve(1, 1);
  // a CRC-valid tail whose function code says 8 bytes while it has 9
  RtuReceived(Hex("AA") + Sealed(Hex("01 03 00 00 00 0A 00")));
  RtuSilence();
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
  // a user-defined code behind other bytes is lost to them
  const Bytes user = Sealed(Hex("01 41 0A 0B 0C"));
  RtuReceived(Hex("AA BB CC"));
  RtuReceived(user);
  RtuSilence();
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
  // and taken at once where the quiet line says a frame begins
  RtuReceived(user);
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(user)));
  Socket_DEV[1].Request.Clear();
  // "return query data" echoes any length: its CRC alone ends it
  const Bytes echo = Sealed(Hex("01 08 00 00 12 34 56 78 9A BC"));
  RtuReceived(echo.substr(0, 8));
  RtuReceived(echo.substr(8));
  EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(echo)));
}

// A write whose register data begin with a whole valid write for the same slave, arriving
// in pieces the way a USB adapter hands them over, one of them ending right after the inner
// frame: only the master's write is forwarded, whether a frame boundary is known or the
// write follows noise.
TEST_F(Assembly, AFrameInsideAFrameStillArrivingIsNeverTaken) {
  Serve(1, 1);
  const Bytes inner = Sealed(Hex("01 06 00 01 00 FF"));
  Bytes body = Hex("01 10 00 00 00 14 28");
  body += inner;
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<char>(i));
  const Bytes write = Sealed(body);  // 49 bytes
  ASSERT_EQ(write.size(), 49u);
  for (const bool afterNoise : {false, true}) {
    PlacedCounter placed;
    if (afterNoise) RtuReceived(Hex("AA BB CC"));
    RtuReceived(write.substr(0, 15));  // ends right after the inner frame
    EXPECT_EQ(placed.count, 0) << afterNoise;
    RtuReceived(write.substr(15, 20));
    RtuReceived(write.substr(35));
    if (afterNoise) RtuSilence();
    EXPECT_EQ(placed.count, 1) << afterNoise;
    EXPECT_EQ(ToHex(Waiting(1)), ToHex(AsForwarded(write))) << afterNoise;
    Socket_DEV[1].Request.Clear();
    RtuSilence();
  }
}

// A burst of 300 bytes that ends in the CRC of all before it is no request: nothing inside the
// length its head states is forwarded, and what begins after that end is a frame of its own.
TEST_F(Assembly, NothingInsideAStatedLengthIsForwarded) {
  Serve(1, 1);
  Serve(9, 9);
  Bytes body = Hex("01 10 00 00 00 7B F6");  // 255 bytes stated
  while (body.size() < 280) body += Sealed(Hex("09 06 00 02 12 34"));
  body.resize(298, '\x00');
  const Bytes burst = Sealed(body);
  ASSERT_EQ(burst.size(), 300u);
  PlacedCounter placed;
  RtuReceived(burst);
  RtuSilence();
  // the writes at 7, 15, ... 247 lie inside; those at 255, 263, 271 and 279 begin after the end
  EXPECT_EQ(placed.count, 4);
  EXPECT_EQ(ToHex(Waiting(9)), ToHex(AsForwarded(burst.substr(279, 8))));
  EXPECT_TRUE(Socket_DEV[1].Request.Empty());
}

// Noise of any length never makes the buffer hold more than the longest frame, and never
// forwards anything.
TEST_F(Assembly, BufferNeverHoldsMoreThanTheLongestFrame) {
  Serve(1, 1);
  for (unsigned seed = 20; seed < 60; ++seed) {
    RtuReceived(Noise(37, seed));
    ASSERT_LE(RtuBuffer.size(), kLongestRtuFrame);
  }
  for (int i = 0; i <= kLastDevice; ++i) ASSERT_TRUE(Socket_DEV[i].Request.Empty()) << i;
  // one notification far longer than the buffer
  RtuReceived(Noise(5000, 99));
  EXPECT_LE(RtuBuffer.size(), kLongestRtuFrame);
}

TEST_F(Assembly, EmptiedFromOutsideStartsAfresh) {
  Serve(1, 1);
  RtuReceived(Noise(100, 5));
  RtuBuffer.clear();
  RtuReceived(Read(1).substr(0, 4));
  RtuReceived(Read(1).substr(4));
  EXPECT_FALSE(Socket_DEV[1].Request.Empty());
}

// Generated master traffic, as the property at the top of master_traffic.h states it, with
// a fixed seed; the fuzz target runs the same model on the fuzzer's choices.
TEST(MasterTraffic, ForwardedExactlyOrLostOnlyToNoise) {
  struct Case {
    const char* name;
    master_traffic::Options options;
  };
  const Case cases[] = {
      {"clean line, any gaps", {40000, false, false, 19200}},
      {"noise, quiet after each frame", {40000, true, true, 9600}},
      {"noise, any gaps", {40000, true, false, 115200}},
  };
  for (const Case& c : cases) {
    std::mt19937 random(20261217);
    const auto figures = master_traffic::Run(
        [&random](uint32_t bound) { return static_cast<uint32_t>(random() % bound); }, c.options);
    EXPECT_EQ(figures.failure, "") << c.name;
    RecordProperty(std::string(c.name), "frames " + std::to_string(figures.frames) + ", pieces " +
                                            std::to_string(figures.pieces) + ", inner frames " +
                                            std::to_string(figures.innerFrames) + ", cuts after one " +
                                            std::to_string(figures.innerCuts) + ", pauses beyond the quiet time " +
                                            std::to_string(figures.longPauses) + ", cuts after one again " +
                                            std::to_string(figures.innerCuts) + ", bursts " +
                                            std::to_string(figures.bursts) + ", lost " + std::to_string(figures.lost) +
                                            ", most lost per burst " + std::to_string(figures.mostLostPerBurst));
    std::printf("%s: frames %ld, pieces %ld, inner frames %ld (cut right after %ld), pauses inside frames beyond "
                "the quiet time %ld, silences %ld, bursts %ld, forwarded %ld, lost %ld, most lost per burst %ld\n",
                c.name, figures.frames, figures.pieces, figures.innerFrames, figures.innerCuts, figures.longPauses,
                figures.silences, figures.bursts, figures.forwarded, figures.lost, figures.mostLostPerBurst);
    EXPECT_GT(figures.innerCuts, 1000) << c.name;
    EXPECT_GT(figures.longPauses, 1000) << c.name;
    if (!c.options.noise) {
      EXPECT_EQ(figures.lost, 0) << c.name;
    }
    if (c.options.noise) {
      EXPECT_GT(figures.bursts, 1000) << c.name;
    }
  }
  ResetGateway();
}

}  // namespace
