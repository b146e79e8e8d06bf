#include "links/link_service.h"

#include <string>

#include "frames/gateway_exceptions.h"
#include "frames/ostrel_obmen.h"
#include "service/hot_path.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {
constexpr double kIdleInterval = 350 * kSecond;  // a link without requests closes after this

// Drops slot `index`'s request when it has waited longer than RequestTimeout; returns whether it did.
HOT_PATH bool DropExpiredRequest(int index) {
  if (RequestTimeout <= 0) return false;
  const double now = Now();
  // the test and the drop under one lock: a fresh request placed meanwhile is never dropped
  const bool dropped = Socket_DEV[index].Request.DropIf(
      [now](double placedAt) { return now > placedAt + RequestTimeout * kMillisecond; });
  if (dropped) {
    Traffic.droppedLinks.Add();
    if (Tracing()) TraceRequestDropped(index, "it waited longer than Request_Timeout");
  }
  return dropped;
}

// Gives up the request in flight once it has gone unanswered for RequestTimeout: its reply,
// should it still come, is no longer delivered, and the next request may go out.
HOT_PATH void GiveUpUnanswered(int index, double now) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (!slot.Awaiting || RequestTimeout <= 0 || now <= slot.SentAt + RequestTimeout * kMillisecond) return;
  slot.Awaiting = false;
  if (Tracing()) TraceRequestDropped(index, "it went unanswered for Request_Timeout");
}

// Abandons a connection attempt that has outlived Link_Timeout; 0 or less leaves the
// attempt to the system's own limit.
void EndOverdueAttempt(int index, double now) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (LinkTimeout <= 0 || !slot.Socket->Connecting() || now <= slot.AttemptAt + LinkTimeout * kMillisecond) return;
  slot.Socket->Close();
  slot.LastTime = now;
  slot.LinkFailed = true;
  if (Tracing()) TraceLinkAttemptEnded(*slot.Socket, "no connection within Link_Timeout");
}

// A request has gone out whole: counted, traced, and awaited.
HOT_PATH void Sent(int index, const Bytes& request, uint32_t lineSeq) {
  TSocket_DEV& slot = Socket_DEV[index];
  Traffic.forwarded.Add();
  if (Tracing()) TraceRequestSent(index, request);
  slot.Awaiting = true;
  slot.AwaitedId = FrameTransId(request);
  slot.AwaitedSeq = lineSeq;
  slot.AwaitedBroadcast = request.size() > 6 && SerialAddressOf(index, static_cast<uint8_t>(request[6])) == 0;
  slot.SentAt = Now();
}

// Hands slot `index`'s unsent rest to its link. Returns whether the request has gone out
// whole; what the link does not take stays for the next pass. A failed send raises.
HOT_PATH bool SendRest(int index) {
  TSocket_DEV& slot = Socket_DEV[index];
  int taken = 0;
  try {
    taken = slot.Socket->SendBuf(slot.UnsentFrom == 0 ? slot.Unsent : slot.Unsent.substr(slot.UnsentFrom));
  } catch (...) {
    slot.Unsent.clear();
    Traffic.droppedLinks.Add();
    if (Tracing()) TraceRequestDropped(index, "the send failed");
    throw;
  }
  if (taken > 0) slot.UnsentFrom += static_cast<size_t>(taken);
  if (slot.UnsentFrom < slot.Unsent.size()) return false;
  Bytes request;
  request.swap(slot.Unsent);
  Sent(index, request, slot.UnsentSeq);
  return true;
}

// A request the link has not taken whole: the rest goes out before anything else, so that
// the device never finds the head of one frame followed by another. Returns whether the
// link is free for the next request.
HOT_PATH bool FinishUnsent(int index, double now) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (slot.Unsent.empty()) return true;
  if (!slot.Connected || !slot.Socket->ConnectionOpen()) {
    // a closed link takes nothing more, and a new connection begins with a new frame
    slot.Unsent.clear();
    Traffic.droppedLinks.Add();
    if (Tracing()) TraceRequestDropped(index, "its link closed before all of it was sent");
    return true;
  }
  if (SendRest(index)) return true;
  if (RequestTimeout <= 0 || now <= slot.UnsentSince + RequestTimeout * kMillisecond) return false;
  // still not taken whole after Request_Timeout: nothing of it, or the link with its head
  const bool begun = slot.UnsentFrom > 0;
  slot.Unsent.clear();
  Traffic.droppedLinks.Add();
  if (Tracing())
    TraceRequestDropped(index, begun ? "the link took only part of it within Request_Timeout: the link is reset"
                                     : "the link took none of it within Request_Timeout");
  if (begun) {
    slot.Socket->Abort();
    slot.LastTime = now;
  }
  return !begun;
}
}  // namespace

HOT_PATH void ServeLink(int index) { ServeLink(index, Now()); }

HOT_PATH void ServeLink(int index, double passTime) {
  TSocket_DEV& slot = Socket_DEV[index];
  try {
    if (slot.Socket) EndOverdueAttempt(index, passTime);
    // an attempt under way is never given up for a new one: it ends by itself
    if (!slot.Request.Empty() && (Now() > slot.LastTime + RetryInterval * kSecond || slot.Reconnect) &&
        !(slot.Socket && slot.Socket->Connecting()) && !DropExpiredRequest(index)) {
      slot.Reconnect = false;
      if (slot.Socket) {
        slot.LastTime = Now();
        slot.AttemptAt = slot.LastTime;
        try {
          slot.Socket->Open();
        } catch (...) {
          // the next attempt waits for the retry interval from the LastTime just set
          slot.LinkFailed = true;
        }
      }
    }

    if (!slot.Socket) return;
    if (slot.Request.Empty() && passTime > slot.LastTime + kIdleInterval) slot.Socket->Close();

    if (!FinishUnsent(index, passTime)) return;
    GiveUpUnanswered(index, Now());
    // one request in flight at a time while requests expire: the next waits for the reply
    // to the last, or for it to be given up
    if (RequestTimeout > 0 && slot.Awaiting) return;

    // a device that needs a pause after its connection opens gets nothing before it is over
    if (Devs[index].ConnectDelay > 0 && passTime < slot.ConnectedAt + Devs[index].ConnectDelay * kMillisecond)
      return;

    if (slot.Connected && !slot.Request.Empty() && slot.Socket->Active() && !DropExpiredRequest(index)) {
      // one locked take: the serial thread can neither slip a request in between nor see it twice
      uint32_t lineSeq = 0;
      double placedAt = 0;
      const Bytes request = TakeRequest(index, &lineSeq, &placedAt);
      const uint8_t unit = request.size() > 7 ? static_cast<uint8_t>(request[6]) : 0;
      const uint8_t function = request.size() > 7 ? static_cast<uint8_t>(request[7]) : 0;
      // the master now waits for this one: a reply, or the gateway's exception
      NoteOwedRequest(index, lineSeq, placedAt, unit, function);
      if (slot.Socket->ConnectionOpen()) {
        slot.Unsent = request;
        slot.UnsentFrom = 0;
        slot.UnsentSeq = lineSeq;
        slot.UnsentSince = Now();
        if (!SendRest(index) && Tracing()) TraceRequestSentInPart(index, slot.UnsentFrom, request.size());
      } else {
        Traffic.droppedLinks.Add();
        if (Tracing()) TraceRequestDropped(index, "its link closed before the send");
      }
      slot.LastTime = Now();
    }
  } catch (...) {
    // a failed send has closed the link and lost its request; LastTime keeps its earlier value
  }
}
