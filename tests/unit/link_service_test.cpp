// The link service: opening on demand with its retry interval, the idle close,
// sending the waiting request and dropping an expired one, against a simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "links/link_service.h"
#include "frames/retry_wait.h"
#include "links/link_sockets.h"
#include "service/gateway_reset.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "unit/fake_link_socket.h"
#include "watch/counters.h"

namespace {

constexpr int kSlot = 3;
constexpr double kStart = 700.5;  // the clock at link creation, in days

// The first moment strictly later than `t`.
double JustAfter(double t) { return std::nextafter(t, std::numeric_limits<double>::infinity()); }

class LinkService : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    // the timings of opening, retry and idle close with requests that never expire;
    // the expiry has tests of its own below
    RequestTimeout = 0;
    SetNowSource([this] { return now; });
    now = kStart;
    CreateLink(kSlot, LinkHandlers(), factory);
    socket = factory.made.back();
  }
  void TearDown() override {
    ResetGateway();
    SetNowSource(nullptr);
  }

  TSocket_DEV& Slot() { return Socket_DEV[kSlot]; }
  void Place(const std::string& request) {
    Slot().Request.Put(now, 0, [&](uint16_t) { return Bytes(request); });
  }
  void Serve() { ServeLink(kSlot); }
  void At(double t) { now = t; }
  // An open link whose last send was at `t`; unless `answered` is false, its reply came and
  // was delivered (which ends the wait for it), so that the link is free for the next.
  void OpenAndSendAt(double t, bool answered = true) {
    At(t);
    Place("first");
    Serve();
    socket->FireConnect();
    Serve();
    ASSERT_EQ(socket->sent.back(), "first");
    ASSERT_EQ(Slot().LastTime, t);
    if (answered) Slot().Awaiting = false;
  }

  double now = kStart;
  FakeFactory factory;
  FakeSocket* socket = nullptr;
};

TEST_F(LinkService, FirstRequestOpensAtOnceAndIsSentAfterTheConnect) {
  At(kStart + 1 * kSecond);
  Place("req");
  Serve();
  EXPECT_EQ(socket->opens, 1);
  EXPECT_FALSE(Slot().Reconnect);
  EXPECT_EQ(Slot().LastTime, now);
  EXPECT_TRUE(socket->sent.empty());  // opening never makes the socket active within the call

  At(kStart + 2 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);
  EXPECT_TRUE(socket->sent.empty());

  socket->FireConnect();
  At(kStart + 3 * kSecond);
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"req"});  // whole, in one send
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_EQ(Slot().LastTime, now);
  EXPECT_EQ(socket->opens, 1);
}

TEST_F(LinkService, FailedOpeningClearsReconnectAndRetriesOnlyAfterTheInterval) {
  socket->openRaises = true;
  At(kStart + 10 * kSecond);
  const double attempt = now;
  Place("req");
  Serve();
  EXPECT_EQ(socket->opens, 1);
  EXPECT_FALSE(Slot().Reconnect);
  EXPECT_EQ(Slot().LastTime, attempt);

  At(attempt + 179 * kSecond);
  Serve();
  At(attempt + 180 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);  // not at exactly LastTime plus 3 minutes

  At(JustAfter(attempt + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 2);
  EXPECT_EQ(Slot().LastTime, now);
  EXPECT_EQ(Slot().Request.Peek(), "req");
}

// The retry interval counts from the end of the failed attempt, not from its start.
TEST_F(LinkService, RequestOfAFailedAttemptIsSentByALaterOne) {
  At(kStart + 5 * kSecond);
  Place("req");
  Serve();
  At(kStart + 7 * kSecond);
  socket->FireConnectFailed();
  const double ended = now;
  EXPECT_EQ(Slot().LastTime, ended);
  At(ended + 180 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);

  At(JustAfter(ended + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 2);
  socket->FireConnect();
  At(ended + 182 * kSecond);
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"req"});
}

// A device whose handshake takes longer than the retry interval is still connected: the
// attempt under way is never given up for a new one.
TEST_F(LinkService, AttemptUnderWayIsNeverAbandonedForANewOne) {
  RetryInterval = 1;
  LinkTimeout = 0;  // the system's own limit
  At(kStart + 1 * kSecond);
  Place("req");
  Serve();
  for (int tenth = 1; tenth <= 30; ++tenth) {
    At(kStart + 1 * kSecond + tenth * 100 * kMillisecond);
    Serve();
  }
  EXPECT_EQ(socket->opens, 1);
  EXPECT_EQ(socket->closes, 0);
  socket->FireConnect();
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"req"});
}

// An attempt ends by its own time limit, Link_Timeout; the next waits the retry interval from then.
TEST_F(LinkService, AttemptOutlivingLinkTimeoutIsAbandoned) {
  LinkTimeout = 5000;
  RetryInterval = 2;
  At(kStart + 1 * kSecond);
  const double opened = now;
  Place("req");
  Serve();
  At(opened + 5 * kSecond);
  Serve();
  EXPECT_EQ(socket->closes, 0);
  At(JustAfter(opened + 5 * kSecond));
  Serve();
  EXPECT_EQ(socket->closes, 1);
  EXPECT_FALSE(socket->Connecting());
  EXPECT_EQ(Slot().LastTime, now);
  const double ended = now;
  At(ended + 2 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);
  At(JustAfter(ended + 2 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 2);
}

TEST_F(LinkService, IdleCloseComesOnlyAfterTheIdleInterval) {
  const double sentAt = kStart + 20 * kSecond;
  OpenAndSendAt(sentAt);

  At(sentAt + 350 * kSecond);
  Serve();
  EXPECT_EQ(socket->closes, 0);  // not at exactly LastTime plus 5 minutes 50 seconds
  EXPECT_TRUE(Slot().Connected);

  At(JustAfter(sentAt + 350 * kSecond));
  Serve();
  EXPECT_EQ(socket->closes, 1);
  EXPECT_FALSE(Slot().Connected);
  EXPECT_FALSE(socket->active);
}

TEST_F(LinkService, RequestsKeepTheLinkOpen) {
  OpenAndSendAt(kStart);
  for (int minute = 1; minute <= 20; ++minute) {
    At(kStart + minute * 60 * kSecond);
    Place("again");
    Serve();
    Slot().Awaiting = false;  // answered
  }
  EXPECT_EQ(socket->sent.size(), 21u);
  EXPECT_EQ(socket->closes, 0);
  EXPECT_EQ(socket->opens, 1);
}

TEST_F(LinkService, OpenLinkAfterALongQuietSendsInTheSameCall) {
  OpenAndSendAt(kStart);
  At(kStart + 200 * kSecond);
  Place("late");
  Serve();
  EXPECT_EQ(socket->opens, 1);  // an open link is used as it is
  EXPECT_EQ(socket->sent.back(), "late");
  EXPECT_EQ(Slot().LastTime, now);
}

TEST_F(LinkService, LinkWithoutRequestsIsNeverOpenedButClosedWhenIdle) {
  At(kStart + 350 * kSecond);
  Serve();
  EXPECT_EQ(socket->closes, 0);
  for (int minute = 6; minute < 60; ++minute) {
    At(kStart + minute * 60 * kSecond);
    Serve();
  }
  EXPECT_EQ(socket->opens, 0);
  EXPECT_EQ(socket->closes, 54);  // every service after the idle interval, doing nothing
  EXPECT_FALSE(Slot().Connected);
  EXPECT_TRUE(Slot().Reconnect);
}

// A connection that ended with an error is a failed one: the next request waits for the
// retry interval, counted from the last send.
TEST_F(LinkService, ConnectionResetSoonAfterASendDelaysTheNextRequest) {
  const double sentAt = kStart + 30 * kSecond;
  OpenAndSendAt(sentAt);
  At(sentAt + 60 * kSecond);
  int reset = 104;
  socket->Handlers.OnError(*socket, TErrorEvent::eeDisconnect, reset);
  socket->FireDisconnect();
  Place("next");
  for (int s = 61; s <= 180; s += 17) {
    At(sentAt + s * kSecond);
    Serve();
  }
  At(sentAt + 180 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);

  At(JustAfter(sentAt + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 2);
  socket->FireConnect();
  Serve();
  EXPECT_EQ(socket->sent.back(), "next");
}

// A device that closes its connection in order after answering, one transaction per
// connection, is opened again at once by the next request; one that closes connections
// without an answer gets that once, and from its second such connection in a row the retry
// interval applies, so that it is not hammered.
TEST_F(LinkService, ConnectionClosedInOrderIsReopenedAtOnceUntilTwoGoUnanswered) {
  OpenAndSendAt(kStart);
  socket->FireRead(std::string("\x00\x00\x00\x00\x00\x03\x01\x03\x00", 9));
  struct Step {
    bool reopensAtOnce;  // when the device closes the connection before
    bool answered;       // the device replies on the connection opened then
  };
  const Step steps[] = {{true, true}, {true, false}, {true, false}, {false, false}};
  double t = kStart;
  int opens = socket->opens;
  for (const Step& step : steps) {
    t += 10 * kSecond;
    At(t);
    socket->FireDisconnect();
    Place("next");
    Serve();
    EXPECT_EQ(socket->opens, step.reopensAtOnce ? opens + 1 : opens) << t;
    if (!step.reopensAtOnce) break;
    opens = socket->opens;
    socket->FireConnect();
    At(t + 100 * kMillisecond);
    Serve();
    if (step.answered) socket->FireRead(std::string("\x00\x00\x00\x00\x00\x03\x01\x03\x00", 9));
  }
  // after the second unanswered one, the retry interval from the last send
  At(JustAfter(t + 100 * kMillisecond + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, opens + 1);
}

TEST_F(LinkService, FailedSendLosesTheRequestAndKeepsLastTime) {
  const double sentAt = kStart + 40 * kSecond;
  OpenAndSendAt(sentAt);
  socket->sendFails = true;
  At(sentAt + 30 * kSecond);
  Place("lost");
  EXPECT_NO_THROW(Serve());
  EXPECT_EQ(socket->sent.back(), "lost");
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_FALSE(Slot().Connected);
  EXPECT_EQ(Slot().LastTime, sentAt);

  socket->sendFails = false;
  At(sentAt + 40 * kSecond);
  Place("waits");
  Serve();
  At(sentAt + 180 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);
  At(JustAfter(sentAt + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 2);
  EXPECT_EQ(Slot().Request.Peek(), "waits");
}

TEST_F(LinkService, ConnectionEndedWithAnErrorLosesTheNextRequest) {
  const double sentAt = kStart + 50 * kSecond;
  OpenAndSendAt(sentAt);
  socket->EndWithError();
  ASSERT_TRUE(Slot().Connected);

  At(sentAt + 10 * kSecond);
  Place("lost");
  Serve();
  EXPECT_EQ(socket->sent.back(), "lost");
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_FALSE(Slot().Connected);
  EXPECT_EQ(Slot().LastTime, sentAt);
}

TEST_F(LinkService, ConnectionEndedWithAnErrorIsClosedWhenIdle) {
  const double sentAt = kStart + 50 * kSecond;
  OpenAndSendAt(sentAt);
  socket->EndWithError();
  At(sentAt + 350 * kSecond);
  Serve();
  EXPECT_TRUE(Slot().Connected);
  At(JustAfter(sentAt + 350 * kSecond));
  Serve();
  EXPECT_FALSE(Slot().Connected);
  EXPECT_EQ(socket->closes, 1);
}

struct SendCase {
  const char* name;
  bool connected;
  bool active;
  bool connectionOpen;
  bool taken;  // the request leaves the slot and LastTime moves on
  bool sent;
};

TEST_F(LinkService, SendNeedsConnectedActiveAndARequest) {
  const SendCase cases[] = {
      {"connected and active", true, true, true, true, true},
      {"connected, not active", true, false, false, false, false},
      {"active, not connected", false, true, true, false, false},
      {"neither", false, false, false, false, false},
      {"connection no longer open: kept for a fresh one", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot().Request.Clear();
    Slot().Reconnect = false;
    Slot().Awaiting = false;
    socket->sent.clear();
    const double before = kStart + 10 * kSecond;
    Slot().LastTime = before;
    Slot().Connected = c.connected;
    socket->active = c.active;
    socket->connectionOpen = c.connectionOpen;
    At(before + 1 * kSecond);
    Place("req");
    Serve();
    EXPECT_EQ(Slot().Request.Empty(), c.taken);
    EXPECT_EQ(Slot().LastTime, c.taken ? now : before);
    EXPECT_EQ(socket->sent.size(), c.sent ? 1u : 0u);
  }
  EXPECT_EQ(socket->opens, 0);
}

// A device that needs a pause after its connection opens (Connect_Delay) gets nothing on it
// before the pause is over; a request that expires meanwhile is dropped as usual.
TEST_F(LinkService, NothingIsSentBeforeTheConnectDelayIsOver) {
  Devs[kSlot].ConnectDelay = 2000;
  RequestTimeout = 5000;
  At(kStart + 1 * kSecond);
  Place("req");
  Serve();
  socket->FireConnect();
  const double connected = now;
  At(connected + 1999 * kMillisecond);
  Serve();
  EXPECT_TRUE(socket->sent.empty());
  At(connected + 2001 * kMillisecond);
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"req"});
  // the pause is per connection: a new one waits again
  socket->FireDisconnect();
  Place("later");
  Serve();
  socket->FireConnect();
  At(now + 1 * kSecond);
  Serve();
  EXPECT_EQ(socket->sent.size(), 1u);
}

// A request the link does not take whole has its rest sent before anything else, and is
// counted and traced as sent only once all of it has gone; the device never finds the head
// of one frame followed by another.
TEST_F(LinkService, RestOfARequestGoesBeforeAnythingElse) {
  for (const int taken : {-1, 2}) {
    SCOPED_TRACE(taken);
    SetUp();
    RequestTimeout = 1000;
    OpenAndSendAt(kStart);
    Slot().Awaiting = false;  // answered
    const uint64_t forwarded = Traffic.forwarded.Value();
    const int wouldBlock = -1;
    socket->sendResult = &taken;
    At(kStart + 5 * kSecond);
    Place("whole");
    Serve();
    socket->sendResult = &wouldBlock;
    Place("next");
    Serve();
    EXPECT_EQ(Traffic.forwarded.Value(), forwarded);
    EXPECT_FALSE(Slot().Awaiting);
    // room again: the rest, then nothing else until it is answered
    socket->sendResult = nullptr;
    At(kStart + 5.5 * kSecond);
    Serve();
    const std::string rest = taken > 0 ? "ole" : "whole";
    EXPECT_EQ(socket->sent.back(), rest);
    EXPECT_EQ(Traffic.forwarded.Value(), forwarded + 1);
    EXPECT_TRUE(Slot().Awaiting);
    EXPECT_EQ(Slot().Request.Peek(), "next");
    EXPECT_TRUE(Slot().Connected);
    TearDown();
  }
}

// Not taken whole within Request_Timeout: a request of which nothing went out is dropped; one
// whose head went out takes the link with it, reset so that the head never reaches the device
// without its tail.
TEST_F(LinkService, RequestNotTakenWholeInTimeIsDroppedOrResetsTheLink) {
  for (const int taken : {-1, 2}) {
    SCOPED_TRACE(taken);
    SetUp();
    RequestTimeout = 1000;
    OpenAndSendAt(kStart);
    Slot().Awaiting = false;
    const int wouldBlock = -1;
    socket->sendResult = &taken;
    At(kStart + 5 * kSecond);
    Place("whole");
    Serve();
    socket->sendResult = &wouldBlock;
    At(kStart + 6 * kSecond);
    Serve();
    EXPECT_EQ(socket->aborts, 0);
    At(JustAfter(kStart + 6 * kSecond));
    Serve();
    EXPECT_EQ(socket->aborts, taken > 0 ? 1 : 0);
    EXPECT_EQ(Slot().Connected, taken < 0);
    EXPECT_FALSE(Slot().Awaiting);
    TearDown();
  }
}

// One request is in flight at a time: the next goes out once the last has its reply. One that
// goes unanswered for Request_Timeout is given up, and its connection settles: nothing new
// goes out until its late reply has come and been dropped, or until Request_Timeout has
// passed once more, when the connection is reset and the next goes out on a fresh one.
TEST_F(LinkService, OneRequestInFlightUntilAnsweredOrGivenUpAndSettled) {
  RequestTimeout = 1000;
  OpenAndSendAt(kStart, false);
  EXPECT_TRUE(Slot().Awaiting);
  At(kStart + 100 * kMillisecond);
  Place("older");
  Serve();
  At(kStart + 200 * kMillisecond);
  Place("newest");
  Serve();
  At(kStart + 1000 * kMillisecond);
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"first"});
  At(JustAfter(kStart + 1000 * kMillisecond));
  Serve();
  EXPECT_FALSE(Slot().Awaiting);
  EXPECT_TRUE(Slot().Settling);
  EXPECT_EQ(socket->sent, std::vector<std::string>{"first"});

  // the late reply to "first" (its identifier is its first two bytes) settles the connection,
  // is dropped, and the newest waiting request goes
  At(kStart + 1100 * kMillisecond);
  socket->FireRead(std::string("fi\x00\x00\x00\x03\x01\x03\x00", 9));
  EXPECT_FALSE(Slot().Settling);
  EXPECT_TRUE(Slot().Reply.empty());
  Serve();
  EXPECT_EQ(socket->sent, (std::vector<std::string>{"first", "newest"}));
  EXPECT_EQ(Slot().SentAt, now);

  // "newest" goes unanswered: given up at 2100 ms, settling until 3100 ms, then reset
  At(kStart + 2500 * kMillisecond);
  Place("after the give-up");
  Serve();
  EXPECT_TRUE(Slot().Settling);
  At(kStart + 3099 * kMillisecond);
  Serve();
  EXPECT_EQ(socket->aborts, 0);
  At(kStart + 3101 * kMillisecond);
  Serve();
  EXPECT_EQ(socket->aborts, 1);
  EXPECT_FALSE(Slot().Connected);
  EXPECT_FALSE(Slot().Settling);
  // the device did not fail: the waiting request opens a fresh connection at once
  const int opens = socket->opens;
  Serve();
  EXPECT_EQ(socket->opens, opens + 1);
  socket->FireConnect();
  Serve();
  EXPECT_EQ(socket->sent.back(), "after the give-up");
}

TEST_F(LinkService, ErrorClosingEndsTheService) {
  OpenAndSendAt(kStart);
  socket->closeRaises = true;
  At(kStart + 351 * kSecond);
  EXPECT_NO_THROW(Serve());
  EXPECT_TRUE(Slot().Connected);
}

TEST_F(LinkService, SlotWithoutASocketNeverSends) {
  constexpr int kBare = 9;
  TSocket_DEV& slot = Socket_DEV[kBare];
  slot.Reconnect = true;
  slot.Connected = true;
  slot.Request.Put(kStart, 0, [](uint16_t) { return Bytes("stays"); });
  for (int minute = 0; minute < 30; ++minute) {
    At(kStart + minute * 60 * kSecond);
    ServeLink(kBare);
    EXPECT_EQ(slot.Request.Peek(), "stays");
    EXPECT_EQ(slot.LastTime, 0);
    EXPECT_TRUE(slot.Connected);
  }
}

// Request expiry.

// Where the link service meets the waiting request: on an open link it would send it, on a
// closed link whose retry interval has passed it would open the link for it.
enum class Meets { Sending, Opening };
// When, counted from the placing of the request with the limit T.
enum class When { JustBeforeTheLimit, AtTheLimit, JustAfterTheLimit, TenMinutesLater };

struct ExpiryCase {
  const char* name;
  int32_t timeoutMs;
  Meets meets;
  When when;
  bool dropped;
};

TEST_F(LinkService, WaitingRequestExpiresOnlyAfterRequestTimeout) {
  const ExpiryCase cases[] = {
      {"send just before the limit", 3000, Meets::Sending, When::JustBeforeTheLimit, false},
      {"send at the limit", 3000, Meets::Sending, When::AtTheLimit, false},
      {"send just after the limit", 3000, Meets::Sending, When::JustAfterTheLimit, true},
      {"open just before the limit", 3000, Meets::Opening, When::JustBeforeTheLimit, false},
      {"open at the limit", 3000, Meets::Opening, When::AtTheLimit, false},
      {"open just after the limit", 3000, Meets::Opening, When::JustAfterTheLimit, true},
      {"short limit, send after it", 1, Meets::Sending, When::JustAfterTheLimit, true},
      {"zero never expires, send", 0, Meets::Sending, When::TenMinutesLater, false},
      {"zero never expires, open", 0, Meets::Opening, When::TenMinutesLater, false},
      {"negative never expires, send", -5, Meets::Sending, When::TenMinutesLater, false},
      {"negative never expires, open", -1, Meets::Opening, When::TenMinutesLater, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RequestTimeout = c.timeoutMs;
    double before = 0;  // LastTime before the request meets the service
    if (c.meets == Meets::Sending) {
      OpenAndSendAt(kStart);
      before = kStart;
    } else {
      Slot().Reconnect = false;  // a closed link whose retry interval has long passed
      before = Slot().LastTime = kStart - 1000 * kSecond;
    }
    const int opens = socket->opens;
    const double placed = kStart + 10 * kSecond;
    At(placed);
    Place("req");
    const double limit = placed + c.timeoutMs * kMillisecond;
    switch (c.when) {
      case When::JustBeforeTheLimit: At(limit - kMillisecond); break;
      case When::AtTheLimit: At(limit); break;
      case When::JustAfterTheLimit: At(JustAfter(limit)); break;
      case When::TenMinutesLater: At(placed + 600 * kSecond); break;
    }
    Serve();

    const bool sent = !socket->sent.empty() && socket->sent.back() == "req";
    if (c.dropped) {
      EXPECT_TRUE(Slot().Request.Empty());
      EXPECT_FALSE(sent);
      EXPECT_EQ(socket->opens, opens);  // an expired request opens nothing
      EXPECT_EQ(Slot().LastTime, before);
      EXPECT_FALSE(Slot().Reconnect);
    } else if (c.meets == Meets::Sending) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(Slot().LastTime, now);
    } else {
      EXPECT_EQ(socket->opens, opens + 1);
      EXPECT_EQ(Slot().Request.Peek(), "req");
      EXPECT_EQ(Slot().LastTime, now);
    }
    TearDown();
  }
}

// The device went away soon after a send; the master's request waits, expires and
// is dropped at the retry, and only the next fresh request opens the link again.
TEST_F(LinkService, ExpiredRequestFreesTheSlotAndTheNextFreshOneReopens) {
  RequestTimeout = 3000;
  const double sentAt = kStart + 30 * kSecond;
  OpenAndSendAt(sentAt);
  At(sentAt + 5 * kSecond);
  int reset = 104;
  socket->Handlers.OnError(*socket, TErrorEvent::eeDisconnect, reset);
  socket->FireDisconnect();
  At(sentAt + 10 * kSecond);
  Place("stale");
  for (int s = 11; s <= 180; s += 13) {
    At(sentAt + s * kSecond);
    Serve();
  }
  At(JustAfter(sentAt + 180 * kSecond));
  Serve();
  EXPECT_EQ(socket->opens, 1);
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_EQ(Slot().LastTime, sentAt);

  At(sentAt + 240 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 1);  // nothing waits: the dropped request does not reopen the link
  Place("fresh");
  Serve();
  EXPECT_EQ(socket->opens, 2);
  EXPECT_EQ(Slot().LastTime, now);
  socket->FireConnect();
  At(now + 1 * kSecond);
  Serve();
  EXPECT_EQ(socket->sent, (std::vector<std::string>{"first", "fresh"}));
}

// A request placed before the first service of its link, and expired by then: the
// link stays unopened, and the first fresh request still opens it at once.
TEST_F(LinkService, ExpiredFirstRequestLeavesTheImmediateOpeningToTheNextOne) {
  RequestTimeout = 3000;
  At(kStart);
  Place("early");
  At(kStart + 4 * kSecond);
  Serve();
  EXPECT_EQ(socket->opens, 0);
  EXPECT_TRUE(Slot().Reconnect);
  EXPECT_TRUE(Slot().Request.Empty());

  At(kStart + 5 * kSecond);
  Place("fresh");
  Serve();
  EXPECT_EQ(socket->opens, 1);
  EXPECT_FALSE(Slot().Reconnect);
}

// The request that opened the link expires while the connection is being made: it is
// dropped when the link comes up, and the link stays open for the next one.
TEST_F(LinkService, RequestThatExpiresWhileConnectingIsNotSent) {
  RequestTimeout = 3000;
  At(kStart + 1 * kSecond);
  const double opened = now;
  Place("slow");
  Serve();
  ASSERT_EQ(socket->opens, 1);
  At(opened + 5 * kSecond);
  socket->FireConnect();
  Serve();
  EXPECT_TRUE(socket->sent.empty());
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_EQ(Slot().LastTime, opened);
  EXPECT_TRUE(Slot().Connected);

  At(opened + 6 * kSecond);
  Place("next");
  Serve();
  EXPECT_EQ(socket->sent, std::vector<std::string>{"next"});
}

TEST_F(LinkService, RetryIntervalComesFromTheSetting) {
  for (const int32_t seconds : {1, 7, 600}) {
    SCOPED_TRACE(seconds);
    SetUp();
    RetryInterval = seconds;
    socket->openRaises = true;
    At(kStart + 10 * kSecond);
    const double attempt = now;
    Place("req");
    Serve();
    At(attempt + seconds * kSecond);
    Serve();
    EXPECT_EQ(socket->opens, 1);
    At(JustAfter(attempt + seconds * kSecond));
    Serve();
    EXPECT_EQ(socket->opens, 2);
    TearDown();
  }
}

// How a connection ends decides what becomes of the request in flight on it, and whether the
// next request opens a connection at once or the link waits out its retry interval.
TEST_F(LinkService, HowAConnectionEndsDecidesTheRequestInFlightAndTheNextOpening) {
  enum class End { InOrder, Reset, Dead, Ours };
  struct Case {
    const char* name;
    int replies;           // answers on the connection before the request now in flight
    bool inFlight;         // a request is in flight as it ends
    End end;
    long unacknowledged;   // what the system never acknowledged of it
    bool sentAgain;        // the request waits to go out again on a fresh connection
    bool opensAtOnce;      // else the retry interval
    bool oneTransaction;   // the device is taken to close after each transaction
  };
  const Case cases[] = {
      {"closed in order after one answer", 1, false, End::InOrder, -1, false, true, true},
      {"closed in order after answers, request written after the close", 3, true, End::InOrder, 5, true, true, false},
      {"closed in order, the request received", 3, true, End::InOrder, 0, false, true, false},
      {"closed in order, acknowledgement not known", 3, true, End::InOrder, -1, false, true, false},
      {"reset after one answer, the request taken with it", 1, true, End::Reset, 5, false, true, true},
      {"reset before any answer", 0, true, End::Reset, 5, false, false, false},
      {"dead after answers", 3, true, End::Dead, 5, false, false, false},
      {"closed by the gateway after one answer", 1, true, End::Ours, 5, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGateway();
    CreateLink(kSlot, LinkHandlers(), factory);
    socket = factory.made.back();
    OpenAndSendAt(kStart + 1 * kSecond);
    Slot().RepliesOnConnection = c.replies;
    if (c.inFlight) {
      At(now + 1 * kSecond);
      Place("again");
      Serve();
      ASSERT_EQ(socket->sent.back(), "again");
      ASSERT_TRUE(Slot().Awaiting);
    }
    socket->unacknowledged = c.unacknowledged;
    socket->pathDead = c.end == End::Dead;
    if (c.end == End::Reset || c.end == End::Dead) {
      int code = 104;
      socket->Handlers.OnError(*socket, TErrorEvent::eeDisconnect, code);
    }
    if (c.end == End::Ours)
      CloseHere(kSlot, false);
    else
      socket->FireDisconnect();
    // never left waiting for Request_Timeout: sent again, or given up now
    EXPECT_FALSE(Slot().Awaiting);
    EXPECT_FALSE(Slot().Settling);
    EXPECT_EQ(Slot().Request.Peek(), c.sentAgain ? "again" : "");
    EXPECT_EQ(InRetryWait(kSlot, now), !c.opensAtOnce);
    EXPECT_EQ(Slot().OneTransaction, c.oneTransaction);
  }
}

// A request that went out again once is never sent a third time, however the next connection ends.
TEST_F(LinkService, ARequestGoesOutAgainOnlyOnce) {
  OpenAndSendAt(kStart + 1 * kSecond);
  Slot().RepliesOnConnection = 2;
  At(now + 1 * kSecond);
  Place("again");
  Serve();
  socket->unacknowledged = 5;
  socket->FireDisconnect();
  ASSERT_EQ(Slot().Request.Peek(), "again");
  Serve();  // opened at once
  socket->FireConnect();
  Serve();
  ASSERT_EQ(socket->sent.back(), "again");
  ASSERT_TRUE(Slot().Awaiting);
  socket->FireDisconnect();
  EXPECT_FALSE(Slot().Awaiting);
  EXPECT_TRUE(Slot().Request.Empty());
  EXPECT_EQ(std::count(socket->sent.begin(), socket->sent.end(), "again"), 2);
}

// Before each request, one look finds a connection the device has closed since the last read:
// the request goes out on a fresh connection, opened in the same pass. A device that closed a
// connection after its first answer gets a fresh connection for every request.
TEST_F(LinkService, EachRequestMeetsAConnectionThatIsStillOpen) {
  OpenAndSendAt(kStart + 1 * kSecond);
  Slot().RepliesOnConnection = 2;
  socket->endWaiting = true;
  At(now + 1 * kSecond);
  Place("next");
  Serve();
  EXPECT_EQ(socket->opens, 2);
  EXPECT_FALSE(Slot().OneTransaction);
  socket->FireConnect();
  Serve();
  EXPECT_EQ(socket->sent.back(), "next");

  // answered, then closed by the device: it takes one transaction per connection
  Slot().Awaiting = false;
  Slot().RepliesOnConnection = 1;
  socket->FireDisconnect();
  ASSERT_TRUE(Slot().OneTransaction);
  for (int i = 0; i < 3; ++i) {
    At(now + 1 * kSecond);
    Place("one");
    Serve();
    socket->FireConnect();
    Serve();
    EXPECT_EQ(socket->sent.back(), "one");
    Slot().Awaiting = false;
    Slot().RepliesOnConnection = 1;  // answered; the device has not closed yet
  }
  // a fresh connection each time: the gateway closed the one before itself
  EXPECT_EQ(socket->opens, 5);
  EXPECT_EQ(socket->closes, 2);
}

}  // namespace
