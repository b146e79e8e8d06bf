/*
 * Slots with no socket, connected, reconnecting or connecting never wait; the interval's exact end
 * still counts as waiting.
 */
#include "frames/retry_wait.h"

#include "service/hot_path.h"
#include "tables/date_time.h"

HOT_PATH bool InRetryWait(int link, double now) {
  const TSocket_DEV& slot = Socket_DEV[link];
  if (!slot.Socket || slot.Connected || slot.Reconnect || slot.Socket->Connecting()) return false;
  return now <= slot.LastTime + RetryInterval * kSecond;
}
