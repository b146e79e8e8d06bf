#pragma once
// The gateway's own exception replies (key Gateway_Exceptions=1): what a master used to
// gateways gets instead of silence when the device behind an address cannot answer. 0x0A
// (gateway path unavailable) at once while the device's link waits out its retry interval,
// whatever ended it; 0x0B (gateway target device failed to respond) once no reply has been written
// Reply_Timeout after the request was recognised, or once the request could not be sent.
// Only the master's last request is ever answered, never a broadcast, and only for requests
// a served entry takes.

#include <cstdint>

#include "tables/arrays_vars.h"

constexpr uint8_t kPathUnavailable = 0x0A;
constexpr uint8_t kTargetFailedToRespond = 0x0B;

// The exception reply: the serial address, the function code with bit 7 set, the code, the CRC.
Bytes ExceptionFrame(uint8_t address, uint8_t function, uint8_t code);

// The request slot `index` owes the master is the one now waiting in it, if any: noted on the
// service thread before each look, and by the link service when it sends a request.
void NoteOwedRequest(int index, uint32_t lineSeq, double placedAt, uint8_t unit, uint8_t function);
// The exception the master is owed by served slot `index` at `now`, or empty; `why` receives
// the reason in words. When one is returned the request is settled: dropped if still unsent,
// given up if in flight, so that nothing else answers it later.
Bytes DueException(int index, double now, const char** why);

// When the master gets 0x0B at the latest, in ms after its request was recognised, for a
// request its device takes up and never answers, with these values of Reply_Timeout and
// Request_Timeout as the loader left them: Reply_Timeout (never below kShortestReplyTimeout),
// unless the request is given up in flight before, after Request_Timeout (the default where
// requests do not expire, as UnansweredLimit has it); 0x0B follows a request given up at once.
// A request that waits unsent expires at the same Request_Timeout when that is above 0.
int NoReplyExceptionMs(int32_t replyTimeout, int32_t requestTimeout);
