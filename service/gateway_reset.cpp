/*
 * Calls the reset of each part in turn and keeps no state itself.
 */
#include "service/gateway_reset.h"

#include "service/link_events.h"
#include "tables/arrays_vars.h"
#include "watch/counters.h"
#include "watch/trace.h"

void ResetGateway() {
  ResetTables();
  SetTracing(false);
  ResetTraffic();
  ResetLinkEvents();
}
