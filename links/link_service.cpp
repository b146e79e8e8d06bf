#include "links/link_service.h"

#include <string>
#include <vector>

#include "frames/gateway_exceptions.h"
#include "frames/give_up.h"
#include "frames/ostrel_obmen.h"
#include "frames/retry_wait.h"
#include "frames/rtu_reply.h"
#include "links/link_groups.h"
#include "links/link_sockets.h"
#include "service/hot_path.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {
constexpr double kIdleInterval = 350 * kSecond;  // a link without requests closes after this
// An RTU connection stays quiet this long after the last bytes were read on it before the next
// request goes: nothing names the request an RTU reply answers, so a copy of a reply that a
// serial server or device sends twice must come and go before the next request is out. Bytes
// are read up to a pass (20 ms) after they came: a copy within 10 ms of the first is covered.
constexpr double kRtuQuiet = 30 * kMillisecond;

// Whether a request waits in any of `entries`' slots.
HOT_PATH bool AnyWaiting(const std::vector<int>& entries) {
  for (int i : entries)
    if (!Socket_DEV[i].Request.Empty()) return true;
  return false;
}

// Whether a request of any of `entries` is in flight.
HOT_PATH bool AnyAwaiting(const std::vector<int>& entries) {
  for (int i : entries)
    if (Socket_DEV[i].Awaiting) return true;
  return false;
}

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

// Drops the expired requests of `entries`; returns whether one still waits.
HOT_PATH bool StillWaiting(const std::vector<int>& entries) {
  bool waiting = false;
  for (int i : entries)
    if (!Socket_DEV[i].Request.Empty() && !DropExpiredRequest(i)) waiting = true;
  return waiting;
}

// The entry of `entries` whose waiting request the master sent first, or -1.
HOT_PATH int OldestWaiting(const std::vector<int>& entries) {
  if (entries.size() == 1) return Socket_DEV[entries[0]].Request.Empty() ? -1 : entries[0];
  int oldest = -1;
  uint32_t oldestSeq = 0;
  for (int i : entries) {
    RequestSlot::Waiting waiting;
    // request numbers run on through their wrap: the one furthest behind the line's last is oldest
    if (Socket_DEV[i].Request.Look(waiting) &&
        (oldest < 0 || LastLineRequest() - waiting.lineSeq > LastLineRequest() - oldestSeq)) {
      oldest = i;
      oldestSeq = waiting.lineSeq;
    }
  }
  return oldest;
}

// Gives up the request in flight on slot `link`'s connection once it has gone unanswered for
// its limit: its reply, should it still come, is no longer delivered, and the connection settles.
HOT_PATH void GiveUpUnanswered(const std::vector<int>& entries, double now) {
  const double limit = UnansweredLimit();
  // given up when its limit ran out, whenever the pass that sees it comes: the settling counts from there
  for (int i : entries)
    if (Socket_DEV[i].Awaiting && now > Socket_DEV[i].SentAt + limit)
      GiveUpRequest(i, Socket_DEV[i].SentAt + limit, "it went unanswered for Request_Timeout");
}

// A connection that settles carries nothing new. Returns whether it still settles: once the
// limit has passed without the late reply, it is reset, so that the device drops what it still
// holds, and the next request goes out on a fresh connection, at once: the device did not fail.
HOT_PATH bool StillSettling(int index, double now) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (!slot.Settling) return false;
  if (now <= slot.SettleUntil) return true;
  Settled(index);
  slot.RtuSent.clear();
  if (slot.Socket->Active()) {
    if (Tracing()) TraceLinkReset(*slot.Socket, "a request given up was not answered within Request_Timeout more");
    const int emptyConnections = slot.EmptyConnections;
    const bool failed = slot.LinkErrored;
    CloseHere(index, true);
    slot.EmptyConnections = emptyConnections;
    // a connection that ended with an error stays under the retry interval
    slot.Reconnect = !failed;
  }
  return false;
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

// Opens slot `index`'s connection for its waiting requests, unless it is open, an attempt is
// under way, or it waits out the retry interval.
void OpenIfDue(int index, const std::vector<int>& entries) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (!AnyWaiting(entries) || slot.Connected || !slot.Socket || slot.Socket->Connecting()) return;
  if (InRetryWait(index, Now()) || !StillWaiting(entries)) return;
  slot.Reconnect = false;
  slot.LastTime = Now();
  slot.AttemptAt = slot.LastTime;
  try {
    slot.Socket->Open();
  } catch (...) {
    // the next attempt waits for the retry interval from the LastTime just set
    slot.LinkFailed = true;
  }
}

// Whether slot `index`'s open connection may carry the next request. A device that takes one
// transaction per connection gets a fresh connection for each; and a connection the device has
// ended is found now, by a look at the system, not a pass later with the request lost on it.
// Otherwise the connection is closed and a fresh one opened.
HOT_PATH bool FitForRequest(int index, const std::vector<int>& entries) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (slot.OneTransaction && slot.RepliesOnConnection > 0) {
    CloseHere(index, false);
  } else if (slot.Socket->StillOpen()) {
    return true;
  }
  OpenIfDue(index, entries);
  return false;
}

// Slot `link`'s request has gone out whole: counted, traced, and awaited by its entry.
HOT_PATH void Sent(int link, const Bytes& sent) {
  TSocket_DEV& conn = Socket_DEV[link];
  const int index = conn.UnsentEntry;
  TSocket_DEV& slot = Socket_DEV[index];
  Traffic.forwarded.Add();
  if (Tracing()) TraceRequestSent(index, sent);
  slot.Awaiting = true;
  slot.AwaitedId = conn.UnsentId;
  slot.AwaitedSeq = conn.UnsentSeq;
  slot.SentAt = Now();
  const size_t unitAt = Devs[link].Rtu ? 0 : 6;
  slot.AwaitedAddress = sent.size() > unitAt ? SerialAddressOf(index, static_cast<uint8_t>(sent[unitAt])) : 0;
  slot.AwaitedBroadcast = slot.AwaitedAddress == 0;
  slot.AwaitedFrame = Devs[link].Rtu ? sent : RtuRequestOf(sent);
  if (Devs[link].Rtu) conn.RtuSent = sent;
  // what came before the request answers something else: its reply starts afresh
  conn.RxBuf.clear();
  // given up while it was still being handed over: it settles like any other
  if (conn.UnsentGivenUp) GiveUpRequest(index, slot.SentAt, "it was given up while it was being sent");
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
    if (Tracing()) TraceRequestDropped(slot.UnsentEntry, "the send failed");
    throw;
  }
  if (taken > 0) slot.UnsentFrom += static_cast<size_t>(taken);
  if (slot.UnsentFrom < slot.Unsent.size()) return false;
  Bytes request;
  request.swap(slot.Unsent);
  Sent(index, request);
  // kept as it went out, for sending it again; the buffers change places, nothing is copied
  request.swap(slot.Written);
  request.clear();
  slot.Unsent.swap(request);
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
    if (Tracing()) TraceRequestDropped(slot.UnsentEntry, "its link closed before all of it was sent");
    return true;
  }
  if (SendRest(index)) return true;
  if (RequestTimeout <= 0 || now <= slot.UnsentSince + RequestTimeout * kMillisecond) return false;
  // still not taken whole after Request_Timeout: nothing of it, or the link with its head
  const bool begun = slot.UnsentFrom > 0;
  slot.Unsent.clear();
  Traffic.droppedLinks.Add();
  if (Tracing())
    TraceRequestDropped(slot.UnsentEntry,
                        begun ? "the link took only part of it within Request_Timeout: the link is reset"
                              : "the link took none of it within Request_Timeout");
  if (begun) {
    CloseHere(index, true);
    slot.LastTime = now;
  }
  return !begun;
}
}  // namespace

HOT_PATH void ServeLink(int index) { ServeLink(index, Now()); }

HOT_PATH void ServeLink(int index, double passTime) {
  // an entry that shares another's connection is served with that one
  if (!CarriesLink(index)) return;
  TSocket_DEV& slot = Socket_DEV[index];
  const std::vector<int>& entries = LinkMembers(index);
  try {
    if (!slot.Socket) return;
    EndOverdueAttempt(index, passTime);
    // an attempt under way is never given up for a new one: it ends by itself
    OpenIfDue(index, entries);
    if (!AnyWaiting(entries) && passTime > slot.LastTime + kIdleInterval) CloseHere(index, false);

    if (!FinishUnsent(index, passTime)) return;
    // the clock only where something is in flight: an idle pass reads it once for all slots
    if (AnyAwaiting(entries)) GiveUpUnanswered(entries, Now());
    // one request in flight at a time: the next waits for the reply to the last, or for it
    // to be given up and settled
    if (AnyAwaiting(entries)) return;
    if (slot.Settling && StillSettling(index, Now())) return;

    if (!slot.Connected || !AnyWaiting(entries)) return;
    // a device that needs a pause after its connection opens gets nothing before it is over
    const int connectDelay = ConnectDelayOf(index);
    if (connectDelay > 0 && passTime < slot.ConnectedAt + connectDelay * kMillisecond) return;
    if (Devs[index].Rtu && passTime < slot.RtuReceivedAt + kRtuQuiet) return;

    if (slot.Socket->Active() && StillWaiting(entries)) {
      if (!FitForRequest(index, entries)) return;
      // the master's oldest waiting request first
      const int entry = OldestWaiting(entries);
      if (entry < 0) return;
      // one locked take: the serial thread can neither slip a request in between nor see it twice
      uint32_t lineSeq = 0;
      double placedAt = 0;
      const Bytes request = TakeRequest(entry, &lineSeq, &placedAt);
      if (request.empty()) return;
      const uint8_t unit = request.size() > 7 ? static_cast<uint8_t>(request[6]) : 0;
      const uint8_t function = request.size() > 7 ? static_cast<uint8_t>(request[7]) : 0;
      // the master now waits for this one: a reply, or the gateway's exception
      NoteOwedRequest(entry, lineSeq, placedAt, unit, function);
      if (slot.Socket->ConnectionOpen()) {
        slot.WrittenPlacedAt = placedAt;
        slot.Unsent = Devs[index].Rtu ? RtuRequestOf(request) : request;
        slot.UnsentFrom = 0;
        slot.UnsentSeq = lineSeq;
        slot.UnsentGivenUp = false;
        slot.UnsentEntry = entry;
        slot.UnsentId = FrameTransId(request);
        slot.UnsentSince = Now();
        if (!SendRest(index) && Tracing()) TraceRequestSentInPart(entry, slot.UnsentFrom, slot.Unsent.size());
      } else {
        Traffic.droppedLinks.Add();
        if (Tracing()) TraceRequestDropped(entry, "its link closed before the send");
      }
      slot.LastTime = Now();
    }
  } catch (...) {
    // a failed send has closed the link and lost its request; LastTime keeps its earlier value
  }
}
