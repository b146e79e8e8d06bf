#pragma once
// Frame conversion: the Modbus CRC, serial request frames into Modbus TCP
// requests waiting in the link slots, and device replies into RTU frames.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tables/arrays_vars.h"

// Modbus CRC of `data`, as two bytes in sending order (low byte first).
Bytes CRC16(const Bytes& data);
// The CRC register carried on over `size` more bytes: 0xFFFF begins a CRC, and a
// frame that ends in the CRC of the bytes before it leaves 0.
uint16_t CrcUpdate(uint16_t crc, const char* data, size_t size);
// True when `frame` has 3 or more bytes and ends in the CRC of the bytes before it.
bool CheckCRC(const Bytes& frame);

// Appends the bytes of one serial receive notification and routes the request frame
// that ends them, if any.
void RtuReceived(const Bytes& data);
// Empties RtuBuffer, as at start; only while no receive notification can run.
void ResetRtuBuffer();
// Places `frame` (address and PDU, no CRC) in slot `index` under a new transaction
// identifier, in place of any request still waiting unsent; returns whether one was replaced.
bool PutRequest(const Bytes& frame, int index);

// Told of every request placed in a slot, on the thread that placed it.
class RequestListener {
 public:
  virtual ~RequestListener() = default;
  virtual void RequestPlaced() = 0;
};
// The one listener, or none (null); it must outlive every placing that may see it.
void SetRequestListener(RequestListener* listener);
// The Modbus TCP request: six header bytes, then `frame` unchanged.
Bytes MakeTcpFrame(const Bytes& frame, uint8_t transId);
// The RTU frame for slot `index`'s reply, or empty when the reply is not accepted.
Bytes MakeRtuFrame(int index, const Bytes& reply);
// Which acceptance test slot `index`'s reply fails, in words; null when it is accepted.
const char* ReplyRejection(int index, const Bytes& reply);

// Restarts the transaction identifier sequence, as at process start.
void ResetTransIdGenerator();
// Next transaction identifier, uniform over 0..249.
uint8_t DrawTransId();
