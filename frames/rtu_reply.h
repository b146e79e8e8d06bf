#pragma once
// Requests and replies of devices that speak RTU over TCP (Protocol=RTU): the RTU frame
// itself on the connection, with its CRC and without the Modbus TCP header. Nothing in
// such a reply names its request, so it is recognised by its CRC, the length its function
// code states, and what it must repeat of the request.

#include <cstddef>

#include "tables/arrays_vars.h"

// The RTU frame of a Modbus TCP request: its unit identifier as the address, its PDU, a
// fresh CRC. Empty when `tcpRequest` holds no PDU.
Bytes RtuRequestOf(const Bytes& tcpRequest);

enum class RtuReplyState {
  Incomplete,  // all that is there so far fits the reply; more is to come
  Complete,    // the reply is the first `length` bytes
  Broken,      // the bytes are no reply to the request; `why` says which test they fail
};

// Looks at the front of `bytes` for the reply to `request`, an RTU frame with its CRC.
RtuReplyState RtuReplyAt(const Bytes& bytes, const Bytes& request, size_t& length, const char*& why);
