/*
 * Moves a given-up request's wait from its entry's slot to the slot of the connection carrying it,
 * which settles; Settled ends that.
 */
#include "frames/give_up.h"

#include "tables/date_time.h"
#include "watch/trace.h"

double UnansweredLimit() {
  return (RequestTimeout > 0 ? RequestTimeout : kDefaultRequestTimeout) * kMillisecond;
}

void GiveUpRequest(int index, double now, const char* why) {
  TSocket_DEV& slot = Socket_DEV[index];
  // Without this, a repeated call would push SettleUntil further out.
  if (!slot.Awaiting) return;
  slot.Awaiting = false;
  TSocket_DEV& link = Socket_DEV[LinkOf(index)];
  link.Settling = true;
  link.SettleId = slot.AwaitedId;
  link.SettleUntil = now + UnansweredLimit();
  if (Tracing()) TraceRequestDropped(index, why);
}

void Settled(int link) {
  TSocket_DEV& slot = Socket_DEV[link];
  slot.Settling = false;
  slot.SettleUntil = 0;
}
