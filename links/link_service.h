#pragma once
// The link service: opens a device link on demand, closes it when idle, and
// sends the request waiting in its slot.

// Serves slot `index` once: connect on demand, idle close, send. Never raises.
void ServeLink(int index);
// The same, with `passTime` (a reading of Now() taken once for the pass over all the slots)
// deciding the idle close: an idle pass then reads the clock once, not once a slot.
void ServeLink(int index, double passTime);
