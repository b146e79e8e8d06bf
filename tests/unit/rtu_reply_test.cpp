// Replies of devices that speak RTU over TCP: which bytes are the reply to the frame in flight,
// which are still incomplete, and which are no reply to it.
#include <gtest/gtest.h>

#include <string>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_reply.h"
#include "unit/hex.h"

namespace {

// `hex` with its CRC appended.
Bytes WithCrc(const std::string& hex) {
  // The CRC is taken over the decoded bytes, not over the hex text, so the body is kept for both
  // uses.
  const Bytes body = Hex(hex);
  return body + CRC16(body);
}

// One row of the table. The length is compared only for Complete and the reason only for Broken,
// so the other rows carry 0 and nullptr there.
struct ReplyCase {
  const char* name;
  Bytes request;  // the RTU frame in flight
  Bytes bytes;    // what has arrived
  RtuReplyState state;
  size_t length;  // of the reply, when complete
  const char* why;  // part of the reason, when broken
};

// Holds no state; it only ties the row type to the parameterized test.
class RtuReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RtuReplies, AreTakenAtTheirLengthOrRefused) {
  const ReplyCase& c = GetParam();
  // Starts at 0, which no complete row expects, so a Complete verdict that leaves the length unset
  // fails.
  size_t length = 0;
  const char* why = nullptr;
  EXPECT_EQ(RtuReplyAt(c.bytes, c.request, length, why), c.state) << c.name;
  if (c.state == RtuReplyState::Complete) {
    EXPECT_EQ(length, c.length) << c.name;
  }
  if (c.state == RtuReplyState::Broken) {
    // ASSERT rather than EXPECT: building a std::string from a null pointer on the next line would
    // be undefined.
    ASSERT_NE(why, nullptr) << c.name;
    // A substring match leaves the wording of the reason free as long as it names the cause; a
    // Broken row must therefore give a non-null part.
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

const Bytes kRead2 = WithCrc("11 03 00 6B 00 02");       // two holding registers of unit 17
// Address, function and byte count, then 2 registers of 2 bytes, then the CRC: 3 + 4 + 2 = 9
// bytes.
const Bytes kReadReply = WithCrc("11 03 04 00 01 00 02");  // their 4 bytes
// Its reply repeats only address, function, start and register count, so it is 6 + 2 = 8 bytes
// long, without the data.
const Bytes kWrite = WithCrc("11 10 00 01 00 02 04 00 0A 01 02");
const Bytes kDiag = WithCrc("11 08 00 00 A5 37 01");      // return query data: echoed, any length

// Lengths include the CRC: an exception is 3 + 2 = 5; ten coils need 2 data bytes, so 3 + 2 + 2 =
// 7; the whole identification is 16 + 2 = 18, and its partial row stops before the first object's
// 3 bytes. The FIFO row is refused from four bytes, as its count 01 FF is already 511. Tests are
// named by index because gtest allows no spaces in parameter names, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Frames, RtuReplies,
    ::testing::Values(
        ReplyCase{"read reply whole", kRead2, kReadReply, RtuReplyState::Complete, 9, nullptr},
        ReplyCase{"read reply with more behind it", kRead2, kReadReply + Hex("11 03"), RtuReplyState::Complete, 9,
                  nullptr},
        ReplyCase{"read reply in part", kRead2, kReadReply.substr(0, 6), RtuReplyState::Incomplete, 0, nullptr},
        ReplyCase{"address alone", kRead2, Hex("11"), RtuReplyState::Incomplete, 0, nullptr},
        ReplyCase{"nothing yet", kRead2, Bytes(), RtuReplyState::Incomplete, 0, nullptr},
        ReplyCase{"bad CRC", kRead2, Hex("11 03 04 00 01 00 02 00 00"), RtuReplyState::Broken, 0, "CRC"},
        ReplyCase{"another address", kRead2, WithCrc("12 03 04 00 01 00 02"), RtuReplyState::Broken, 0, "address"},
        ReplyCase{"another function", kRead2, WithCrc("11 04 04 00 01 00 02"), RtuReplyState::Broken, 0,
                  "function"},
        ReplyCase{"byte count of another read", kRead2, WithCrc("11 03 06 00 01 00 02 00 03"),
                  RtuReplyState::Broken, 0, "byte count"},
        ReplyCase{"exception", kRead2, WithCrc("11 83 02"), RtuReplyState::Complete, 5, nullptr},
        ReplyCase{"exception with a bad CRC", kRead2, Hex("11 83 02 00 00"), RtuReplyState::Broken, 0, "CRC"},
        ReplyCase{"write echo", kWrite, WithCrc("11 10 00 01 00 02"), RtuReplyState::Complete, 8, nullptr},
        ReplyCase{"echo of another write", kWrite, WithCrc("11 10 00 05 00 02"), RtuReplyState::Broken, 0,
                  "repeat"},
        ReplyCase{"coil read: a byte for up to 8 coils", WithCrc("11 01 00 13 00 0A"), WithCrc("11 01 02 CD 01"),
                  RtuReplyState::Complete, 7, nullptr},
        ReplyCase{"diagnostic echo at the request's length", kDiag, kDiag, RtuReplyState::Complete, kDiag.size(),
                  nullptr},
        ReplyCase{"device identification in part", WithCrc("11 2B 0E 01 00"), Hex("11 2B 0E 01 01 00 00 02 00 03"),
                  RtuReplyState::Incomplete, 0, nullptr},
        ReplyCase{"device identification whole", WithCrc("11 2B 0E 01 00"),
                  WithCrc("11 2B 0E 01 01 00 00 02 00 03 41 42 43 01 01 58"), RtuReplyState::Complete, 18, nullptr},
        ReplyCase{"user-defined code once it ends in its CRC", WithCrc("11 41 01"), WithCrc("11 41 09 09"),
                  RtuReplyState::Complete, 6, nullptr},
        ReplyCase{"user-defined code before its CRC", WithCrc("11 41 01"), Hex("11 41 09 09"),
                  RtuReplyState::Incomplete, 0, nullptr},
        ReplyCase{"FIFO count over 256 bytes", WithCrc("11 18 04 DE"), Hex("11 18 01 FF"), RtuReplyState::Broken, 0,
                  "256"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return "Case" + std::to_string(info.index); });

TEST(RtuRequest, IsTheUnitAndPduWithAFreshCrc) {
  const Bytes tcp = MakeTcpFrame(Hex("11 03 00 6B 00 02"), 0x1234);
  // The six bytes before the unit, 0x1234 among what built them, must leave no trace in the
  // result.
  EXPECT_EQ(RtuRequestOf(tcp), WithCrc("11 03 00 6B 00 02"));
  // A header with length 0 and nothing after it gives an empty result, not a lone CRC.
  EXPECT_EQ(RtuRequestOf(Hex("00 01 00 00 00 00")), Bytes());
}

}  // namespace
