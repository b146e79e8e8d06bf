#pragma once
// The link service: opens a device link on demand, closes it when idle, and
// sends the request waiting in its slot.

// Serves slot `index` once: connect on demand, idle close, send. Never raises.
void ServeLink(int index);
