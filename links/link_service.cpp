#include "links/link_service.h"

#include "tables/arrays_vars.h"
#include "tables/date_time.h"

namespace {
constexpr double kRetryInterval = 180 * kSecond;  // a waiting request reopens a link after this
constexpr double kIdleInterval = 350 * kSecond;   // a link without requests closes after this
}  // namespace

void ServeLink(int index) {
  TSocket_DEV& slot = Socket_DEV[index];
  try {
    if (!slot.Request.Empty() && (Now() > slot.LastTime + kRetryInterval || slot.Reconnect)) {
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
    if (slot.Request.Empty() && Now() > slot.LastTime + kIdleInterval) slot.Socket->Close();

    if (slot.Connected && !slot.Request.Empty() && slot.Socket->Active()) {
      // one locked take: the serial thread can neither slip a request in between nor see it twice
      const Bytes request = TakeRequest(index);
      if (slot.Socket->ConnectionOpen()) slot.Socket->SendBuf(request);
      slot.LastTime = Now();
    }
  } catch (...) {
    // a failed send has closed the link and lost its request; LastTime keeps its earlier value
  }
}
