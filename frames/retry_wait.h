#pragma once
// Whether a device's connection waits out the retry interval: the one test that both opening
// a connection on demand and the gateway's exception 0x0A go by, so that a request that meets
// its link waiting is answered 0x0A at once, whatever ended the link.

#include "tables/arrays_vars.h"

// Slot `link`'s connection is closed, no attempt is under way, it is not to be opened again at
// once, and the retry interval since its last attempt or send has not passed at `now` (days).
// What ends a link so: a failed attempt, a failed lookup, an attempt given up after
// Link_Timeout, a connection that failed or was reset before the device answered on it, and
// connections in a row that the device closed without answering.
bool InRetryWait(int link, double now);
