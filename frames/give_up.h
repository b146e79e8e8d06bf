#pragma once
// Giving up a request in flight, for every reason (Request_Timeout, a gateway exception, a
// request dropped on its way): one path, so that every reason leaves its connection in the
// same state. The device may still be working on the request and answer it late; until it
// does, or until the limit has passed again, its connection carries nothing new, so that a
// device that takes one request at a time never builds a queue, and a late answer can never
// be taken for the answer to the next request.

#include "tables/arrays_vars.h"

// How long a request in flight may go unanswered, and a connection then settle, in days:
// Request_Timeout, or its default where requests do not expire.
double UnansweredLimit();
// Gives up entry `index`'s request in flight at `now`, and why (for the trace): its reply is
// never written, and its connection settles.
void GiveUpRequest(int index, double now, const char* why);
// Link slot `link`'s connection has settled: its late reply came and was dropped, or the
// connection ended.
void Settled(int link);
