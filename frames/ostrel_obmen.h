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

// Appends the bytes of one serial receive notification and routes each request frame
// that they complete.
void RtuReceived(const Bytes& data);
// The serial line has been quiet for the inter-frame gap: routes the request frame found
// behind other bytes, if any, and starts afresh.
void RtuSilence();
// Milliseconds of quiet after the last byte that end a frame at `baudRate`: the gap of 3.5
// characters (1.75 ms above 19200 baud) plus what USB adapters add between their pieces.
int RtuSilenceMs(int baudRate);
// The number of the last request frame recognised on the serial line, any address: a reply
// is written only while its request is the last one.
uint32_t LastLineRequest();
// Whether a request for a served address has begun arriving on the serial line and is not
// complete yet: the master has moved on, and nothing may be written to it now.
bool LineReceiving();
// Empties RtuBuffer, as at start; only while no receive notification can run.
void ResetRtuBuffer();
// Places `frame` (address and PDU, no CRC) in slot `index` under the slot's next transaction
// identifier, in place of any request still waiting; returns whether one was replaced.
// `lineSeq` is its request number on the serial line (by default the last recognised).
bool PutRequest(const Bytes& frame, int index);
bool PutRequest(const Bytes& frame, int index, uint32_t lineSeq);
// The same for a request whose last byte arrived at `arrivedAt` (days): Request_Timeout counts from there.
bool PutRequest(const Bytes& frame, int index, uint32_t lineSeq, double arrivedAt);

// Told of every request placed in a slot, on the thread that placed it.
class RequestListener {
 public:
  virtual ~RequestListener() = default;
  virtual void RequestPlaced() = 0;
};
// The one listener, or none (null); it must outlive every placing that may see it.
void SetRequestListener(RequestListener* listener);
// The Modbus TCP request: six header bytes (identifier, protocol 0, the length of what
// follows), then `frame` unchanged.
Bytes MakeTcpFrame(const Bytes& frame, uint16_t transId);
// The transaction identifier a Modbus TCP frame carries (its first two bytes, high first).
uint16_t FrameTransId(const Bytes& frame);
// The RTU frame for slot `index`'s reply, or empty when the reply is not accepted.
Bytes MakeRtuFrame(int index, const Bytes& reply);
// Which acceptance test slot `index`'s reply fails, in words; null when it is accepted.
const char* ReplyRejection(int index, const Bytes& reply);
// Why an accepted reply of slot `index` must not reach the serial line, in words: its
// request is no longer the one the master waits for. Null when it may be written.
const char* ReplyOutOfTurn(int index, const Bytes& reply);
