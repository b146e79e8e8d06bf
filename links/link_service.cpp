#include "links/link_service.h"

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
}  // namespace

HOT_PATH void ServeLink(int index) { ServeLink(index, Now()); }

HOT_PATH void ServeLink(int index, double passTime) {
  TSocket_DEV& slot = Socket_DEV[index];
  try {
    if (!slot.Request.Empty() && (Now() > slot.LastTime + RetryInterval * kSecond || slot.Reconnect) &&
        !DropExpiredRequest(index)) {
      slot.Reconnect = false;
      if (slot.Socket) {
        slot.LastTime = Now();
        try {
          slot.Socket->Open();
        } catch (...) {
          // the next attempt waits for the retry interval from the LastTime just set
        }
      }
    }

    if (!slot.Socket) return;
    if (slot.Request.Empty() && passTime > slot.LastTime + kIdleInterval) slot.Socket->Close();

    if (slot.Connected && !slot.Request.Empty() && slot.Socket->Active() && !DropExpiredRequest(index)) {
      // one locked take: the serial thread can neither slip a request in between nor see it twice
      const Bytes request = TakeRequest(index);
      if (slot.Socket->ConnectionOpen()) {
        try {
          slot.Socket->SendBuf(request);
        } catch (...) {
          Traffic.droppedLinks.Add();
          if (Tracing()) TraceRequestDropped(index, "the send failed");
          throw;
        }
        Traffic.forwarded.Add();
        if (Tracing()) TraceRequestSent(index, request);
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
