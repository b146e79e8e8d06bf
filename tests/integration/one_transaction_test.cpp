// Devices whose connections carry one transaction, and links that end under a request, end
// to end: the real gateway between raw bytes on a pseudo-terminal and mbsim devices on
// loopback, every case in both pacings (Low_Latency 0 and 1).
//   - A device that closes each connection after its reply, at once or 80 ms later, polled
//     with writes of values of their own: each poll is answered and carried out once; from a
//     device that closes later, the one request that went out on its first connection behind
//     the first reply may be lost, never carried out twice.
//   - A link that ends under a request (reset, refused, closed twice without an answer): the
//     request in flight gets 0x0B and the next one 0x0A, each at once, not after Reply_Timeout.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "pty_gateway.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kMasterTimeOut(1000);  // above Reply_Timeout and Request_Timeout, 900 ms by default
constexpr uint8_t kPathUnavailable = 0x0A;
constexpr uint8_t kTargetFailed = 0x0B;

Bytes Byte(int value) { return Bytes(1, static_cast<char>(value & 0xFF)); }
Bytes Word(int value) { return Byte(value >> 8) + Byte(value); }

// Write `value` to holding register `reg`; the device answers with the request itself.
Bytes WriteRegister(int slave, int reg, int value) { return Sealed(Byte(slave) + Byte(6) + Word(reg) + Word(value)); }
Bytes ExceptionReply(int slave, int function, uint8_t code) {
  return Sealed(Byte(slave) + Byte(function | 0x80) + Byte(code));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How often the device carried out a write to each register, from its log: a request line
// without a mark that it was ignored or not carried out.
std::map<int, int> WritesCarriedOut(const std::string& log, std::string& strays) {
  std::map<int, int> times;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("request ", 0) != 0 || line.find(" ignored") != std::string::npos ||
        line.find(" not carried out") != std::string::npos)
      continue;
    const auto address = line.find(" address ");
    if (line.find(" function 6 ") == std::string::npos || address == std::string::npos) {
      strays += line + "\n";
      continue;
    }
    ++times[std::stoi(line.substr(address + 9))];
  }
  return times;
}

// The requests the gateway's trace shows sent once more: "request sent" lines whose unit and
// PDU an earlier one carried already (a request sent again may have an identifier of its own).
int RequestsSentAgain(const std::string& events) {
  std::set<std::string> sent;
  int again = 0;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("request sent to ");
    const auto colon = line.find(": ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos) continue;
    // "00 01 00 00 00 06 01 06 ...": the six bytes of the header come first
    const std::string body = line.size() > colon + 2 + 18 ? line.substr(colon + 2 + 18) : "";
    if (!sent.insert(body).second) ++again;
  }
  return again;
}

// The trace lines that speak of a request sent again, whatever else they say.
size_t SentAgainLines(const std::string& events) {
  size_t n = 0;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);)
    if (line.find("request") != std::string::npos && line.find("again") != std::string::npos) ++n;
  return n;
}

// ----------------------------------------------------------------------------
// Devices that take one transaction per connection.

struct Closing {
  std::string name;
  std::string mode;          // mbsim's --mode
  int mayBeLost;             // the one poll that may go unanswered; -1 none
};
void PrintTo(const Closing& c, std::ostream* out) { *out << c.name; }

struct Gap {
  std::string name;
  milliseconds afterReply;   // the master's pause between an answer (or its time-out) and the next poll
};
void PrintTo(const Gap& g, std::ostream* out) { *out << g.name; }

class OneTransactionDevice : public ::testing::TestWithParam<std::tuple<Pacing, Closing, Gap>> {};

// 50 polls, poll k a write of k+1 to register 100+k, so that the device's log names every
// write it carried out. A device that closes at once after its reply has each poll answered:
// the gateway finds the close before it sends the next request, or sends that request again on
// a new connection when the closed one never delivered it. One that closes 80 ms after its
// reply receives the second poll on its first connection, never reads it, and resets the
// connection as it closes: that poll may be lost, as the gateway cannot tell it was not
// carried out, so it never goes out again; every later request gets a connection of its own.
// No write is carried out twice.
TEST_P(OneTransactionDevice, EveryPollAnsweredAndNoWriteCarriedOutTwice) {
  const auto& [pacing, closing, gap] = GetParam();
  constexpr int kPolls = 50, kFirst = 100;
  TempDir sims("one-tx-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--mode", closing.mode}, port);
  PtyGateway gateway("one-tx", pacing, {{1, 1, 1, "127.0.0.1", port}}, "Trace=1\r\n");

  std::vector<bool> answered(kPolls, false);
  std::string wrong;
  int polls = 0, unanswered = 0;
  for (int k = 0; k < kPolls; ++k) {
    const Bytes write = WriteRegister(1, kFirst + k, k + 1);
    const Bytes got = gateway.Ask(write, write.size(), kMasterTimeOut);
    ++polls;
    answered[static_cast<size_t>(k)] = got == write;
    if (!got.empty() && got != write) wrong += "poll " + std::to_string(k) + " answered " + Hex(got) + "\n";
    // once more than one poll is lost the outcome is settled: the rest need not wait out their time-outs
    if (got != write && ++unanswered > 1) break;
    std::this_thread::sleep_for(gap.afterReply);
  }
  // a late answer to any poll would come within this
  EXPECT_EQ(Hex(gateway.Read(1, kMasterTimeOut)), "");
  EXPECT_EQ(Hex(gateway.TakeStray()), "") << "frames no poll waited for";
  EXPECT_EQ(wrong, "");

  std::string strays;
  const std::string log = sim->Stdout();
  const std::map<int, int> carriedOut = WritesCarriedOut(log, strays);
  EXPECT_EQ(strays, "") << "requests the master never sent";
  std::vector<int> lost;
  int twice = 0;
  for (int k = 0; k < polls; ++k) {
    const auto found = carriedOut.find(kFirst + k);
    const int times = found == carriedOut.end() ? 0 : found->second;
    EXPECT_LE(times, 1) << "poll " << k << " carried out " << times << " times";
    twice += times > 1;
    if (answered[static_cast<size_t>(k)]) {
      EXPECT_EQ(times, 1) << "poll " << k << " answered";
    } else {
      lost.push_back(k);
      EXPECT_EQ(k, closing.mayBeLost) << "poll " << k << " unanswered, carried out " << times << " times";
    }
  }
  for (const auto& [reg, times] : carriedOut)
    EXPECT_TRUE(reg >= kFirst && reg < kFirst + polls) << "register " << reg << " written " << times << " times";
  EXPECT_EQ(polls, kPolls) << "stopped after more than one poll went unanswered\n" << gateway.Events();

  std::ostringstream figures;
  const std::string events = gateway.Events();
  figures << polls - static_cast<int>(lost.size()) << " of " << polls << " polls answered; unanswered:";
  for (int k : lost) {
    const auto found = carriedOut.find(kFirst + k);
    figures << " poll " << k << " (carried out " << (found == carriedOut.end() ? 0 : found->second) << " times)";
  }
  if (lost.empty()) figures << " none";
  figures << "; " << carriedOut.size() << " writes carried out, " << twice << " of them more than once; "
          << RequestsSentAgain(events) << " requests sent again by the trace's request lines, "
          << SentAgainLines(events) << " trace lines of a request sent again; " << Count(log, "\nconnect conn ") << " connections, "
          << Count(log, "\nclose conn ") - Count(log, " 0 bytes unread") << " closed with a request unread";
  std::cout << figures.str() << "\n";
  RecordProperty("figures", figures.str());
  RecordProperty("polls_answered", polls - static_cast<int>(lost.size()));
  RecordProperty("writes_carried_out_twice", twice);
  RecordProperty("requests_sent_again", RequestsSentAgain(events));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneTransactionDevice,
    ::testing::Combine(kPacings,
                       ::testing::Values(Closing{"ClosesAtOnce", "close-after-reply", -1},
                                         Closing{"Closes80msLater", "close-after-reply:80", 1}),
                       ::testing::Values(Gap{"Next5msAfter", milliseconds(5)}, Gap{"Next30msAfter", milliseconds(30)})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
    });

// ----------------------------------------------------------------------------
// The gateway's exceptions as a link ends.

struct LinkEnd {
  std::string name;
  std::vector<std::string> device;  // mbsim's switches; empty: nothing listens on the port
  std::vector<uint8_t> codes;       // the exception each poll gets, in turn
  size_t connections;               // the device accepts this many: none once the link waits
};
void PrintTo(const LinkEnd& e, std::ostream* out) { *out << e.name; }

const std::vector<LinkEnd> kLinkEnds = {
    // the reset ends the read in flight; the link then waits out the retry interval
    {"ResetUnderTheRequest", {"--mode", "reset-on-request"}, {kTargetFailed, kPathUnavailable, kPathUnavailable}, 1},
    {"RefusedConnection", {}, {kPathUnavailable, kPathUnavailable}, 0},
    // a device that closes connection after connection without a reply counts as failing at its second
    {"ClosedTwiceWithoutAnAnswer",
     {"--mode", "close-on-request"},
     {kTargetFailed, kTargetFailed, kPathUnavailable, kPathUnavailable},
     2},
};

class EndedLink : public ::testing::TestWithParam<std::tuple<Pacing, LinkEnd>> {};

// With Gateway_Exceptions=1 and Retry_Interval=60: a request whose connection ends under it
// gets 0x0B at once, and a request that meets the link in its retry wait gets 0x0A at once,
// both long before 0x0B could come for a missing reply (Reply_Timeout, 900 ms): within a third
// of it, or half of it for the first poll, which waits for the gateway's first connection
// attempt too. Nothing else follows, and the device sees no new connection while the link waits.
TEST_P(EndedLink, EachPollGetsItsExceptionAtOnce) {
  const auto& [pacing, end] = GetParam();
  constexpr milliseconds kAtOnce(300), kFirstAtOnce(450);
  TempDir sims("ended-link-sims");
  int port = 0;
  std::unique_ptr<Process> sim;
  if (end.device.empty()) port = ClosedLoopbackPort();
  else sim = StartLoggingSimulator(sims.path(), "sim", end.device, port);
  PtyGateway gateway("ended-link", pacing, {{1, 1, 1, "127.0.0.1", port}},
                     "Gateway_Exceptions=1\r\nRetry_Interval=60\r\nTrace=1\r\n");

  std::ostringstream took;
  for (size_t k = 0; k < end.codes.size(); ++k) {
    SCOPED_TRACE("poll " + std::to_string(k));
    const Bytes expected = ExceptionReply(1, 3, end.codes[k]);
    const auto start = Clock::now();
    const Bytes got = gateway.Ask(ReadRequest(1, static_cast<int>(k)), expected.size(), seconds(3));
    const auto after = Clock::now() - start;
    took << (k ? ", " : "") << (got.size() > 2 ? Hex(got.substr(2, 1)) : "nothing ") << "after " << Ms(after) << " ms";
    EXPECT_EQ(Hex(got), Hex(expected)) << gateway.Events();
    EXPECT_LE(Ms(after), Ms(k == 0 ? kFirstAtOnce : kAtOnce)) << gateway.Events();
    std::this_thread::sleep_for(milliseconds(50));
  }
  // nothing more: no 0x0B after Reply_Timeout for a request already answered
  EXPECT_EQ(Hex(gateway.Read(1, kMasterTimeOut)), "");
  EXPECT_EQ(Hex(gateway.TakeStray()), "");
  const std::string log = sim ? sim->Stdout() : "";
  EXPECT_EQ(Count(log, "\nconnect conn "), end.connections) << log;
  std::cout << took.str() << "\n";
  RecordProperty("answers", took.str());
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedLink, ::testing::Combine(kPacings, ::testing::ValuesIn(kLinkEnds)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
