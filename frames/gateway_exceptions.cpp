#include "frames/gateway_exceptions.h"

#include <algorithm>

#include "frames/give_up.h"
#include "frames/ostrel_obmen.h"
#include "frames/retry_wait.h"
#include "tables/date_time.h"

namespace {
constexpr uint8_t kExceptionBit = 0x80;
}

Bytes ExceptionFrame(uint8_t address, uint8_t function, uint8_t code) {
  const Bytes body{static_cast<char>(address), static_cast<char>(function | kExceptionBit), static_cast<char>(code)};
  return body + CRC16(body);
}

void NoteOwedRequest(int index, uint32_t lineSeq, double placedAt, uint8_t unit, uint8_t function) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (slot.Owed && slot.OwedSeq == lineSeq) return;
  slot.Owed = true;
  slot.OwedSeq = lineSeq;
  slot.OwedSince = placedAt;
  slot.OwedAddress = SerialAddressOf(index, unit);
  slot.OwedFunction = function;
}

Bytes DueException(int index, double now, const char** why) {
  TSocket_DEV& slot = Socket_DEV[index];
  RequestSlot::Waiting waiting;
  const bool anyWaiting = slot.Request.Look(waiting);
  if (anyWaiting) NoteOwedRequest(index, waiting.lineSeq, waiting.placedAt, waiting.unit, waiting.function);
  if (!slot.Owed) return Bytes();
  // a broadcast is answered by nobody, and an answer to anything but the master's last
  // request would be taken for the answer to that one
  if (slot.OwedAddress == 0 || slot.OwedSeq != LastLineRequest()) {
    slot.Owed = false;
    return Bytes();
  }
  const bool unsent = anyWaiting && waiting.lineSeq == slot.OwedSeq;
  // the connection that carries the entry's requests, its own or one it shares
  TSocket_DEV& link = Socket_DEV[LinkOf(index)];
  // on its way: sent, or partly taken by the link with the rest to follow
  const bool partSent = !link.Unsent.empty() && link.UnsentEntry == index && link.UnsentSeq == slot.OwedSeq;
  const bool inFlight = (slot.Awaiting && slot.AwaitedSeq == slot.OwedSeq) || partSent;
  uint8_t code = 0;
  if (now > slot.OwedSince + ReplyTimeout * kMillisecond) {
    code = kTargetFailedToRespond;
    *why = "no reply within Reply_Timeout";
  } else if (!unsent && !inFlight) {
    code = kTargetFailedToRespond;
    *why = "the request was dropped or given up before a reply came";
  } else if (unsent && InRetryWait(LinkOf(index), now)) {
    code = kPathUnavailable;
    *why = "the device's connection waits out its retry interval";
  } else {
    return Bytes();
  }
  slot.Owed = false;
  if (unsent) slot.Request.Drop(slot.OwedSeq);
  // answered by the exception: given up, and its connection settles before it carries more
  if (inFlight && slot.Awaiting) GiveUpRequest(index, now, "the gateway's exception answered it");
  // a request the link is still taking goes out whole all the same, but its reply, under a
  // request number no line request has, is never written, and it settles once sent
  if (partSent) {
    link.UnsentSeq = 0;
    link.UnsentGivenUp = true;
  }
  return ExceptionFrame(slot.OwedAddress, slot.OwedFunction, code);
}

int NoReplyExceptionMs(int32_t replyTimeout, int32_t requestTimeout) {
  const int32_t unanswered = requestTimeout > 0 ? requestTimeout : kDefaultRequestTimeout;
  return std::min(std::max(kShortestReplyTimeout, replyTimeout), unanswered);
}
