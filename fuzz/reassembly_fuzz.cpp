// Device bytes in arbitrary chunkings through the read notification's reply
// reassembly, with empty, would-block and failing reads in between.
//
// The first byte picks the slot and the mode. In the free mode the rest is a
// script of reads, and the slot is checked after every notification against a
// plain model of the reassembly. In the framed mode the rest is cut into
// well-formed replies whose pieces never straddle two replies: each reply must
// come out whole, exactly when its last byte has been read, whatever the cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include "links/link_sockets.h"
#include "tables/arrays_vars.h"
#include "tests/unit/fake_link_socket.h"

namespace {

// The length a reply's header announces: bytes 4 and 5, high first.
size_t Announced(const Bytes& bytes) {
  return (static_cast<size_t>(static_cast<uint8_t>(bytes[4])) << 8) | static_cast<uint8_t>(bytes[5]);
}

// The identifier of the request in flight on the slot's connection.
constexpr uint16_t kAwaited = 7;

uint16_t Id(const Bytes& frame) {
  return static_cast<uint16_t>((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]));
}

// The reassembly as the gateway's documentation states it, kept apart from the code: one request
// is in flight, so bytes are taken only while its reply is owed, and whatever comes once it is
// there is dropped; replies are taken apart by their length fields; a length that frames no
// Modbus reply (0, or above 254) loses the rest; of two replies not yet delivered, the one that
// answers the request in flight stays.
struct Model {
  Bytes rxBuf;
  Bytes reply;
  bool Owed() const { return reply.empty() || Id(reply) != kAwaited; }
  void Read(const Bytes& chunk) {
    rxBuf += chunk;
    while (!rxBuf.empty()) {
      if (!Owed() || (rxBuf.size() > 6 && (Announced(rxBuf) < 1 || Announced(rxBuf) > 254))) {
        rxBuf.clear();
        break;
      }
      if (rxBuf.size() <= 6 || rxBuf.size() < Announced(rxBuf) + 6) break;
      const size_t announced = Announced(rxBuf);
      const Bytes frame = rxBuf.substr(0, announced + 6);
      rxBuf.erase(0, announced + 6);
      if (reply.empty() || Id(frame) == kAwaited) reply = frame;
    }
  }
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads as many notifications as the socket needs to hand out everything queued:
// bytes left unread bring a further notification.
void Deliver(FakeSocket& socket) {
  for (int guard = 0; !socket.reads.empty() && guard < 8; ++guard) socket.FireReadNotification();
  Check(socket.reads.empty());
}

void CheckOthersUntouched(int index) {
  for (int i : {0, 1, 123, kLastDevice, kTableSize - 1})
    if (i != index) Check(Socket_DEV[i].RxBuf.empty() && Socket_DEV[i].Reply.empty());
}

void FreeMode(FakeSocket& socket, TSocket_DEV& slot, const uint8_t* data, size_t size) {
  Model model;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const Bytes replyBefore = slot.Reply;
    const Bytes rxBefore = slot.RxBuf;
    switch (op & 7) {
      case 0:  // nothing waiting
        socket.reads.push_back({"", -1, false});
        break;
      case 1:  // connection not open
        socket.reads.push_back({"", 0, false});
        break;
      case 2:  // the read fails: the slot keeps what it held
        socket.active = socket.connectionOpen = true;
        socket.reads.push_back({"", 0, true});
        break;
      default: {  // a chunk of up to 1199 bytes; above 1001 it takes two notifications
        size_t length = static_cast<size_t>(op >> 3) << 6;
        if (pos < size) length |= data[pos++] & 63u;
        length %= 1200;
        if (length > size - pos) length = size - pos;
        const Bytes chunk(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        socket.reads.push_back({chunk, 0, false});
        const size_t first = length < kLinkReceiveBufferSize ? length : kLinkReceiveBufferSize;
        model.Read(chunk.substr(0, first));
        if (length > first) model.Read(chunk.substr(first));
        break;
      }
    }
    Deliver(socket);
    if ((op & 7) < 3) Check(slot.RxBuf == rxBefore && slot.Reply == replyBefore);
    Check(slot.RxBuf == model.rxBuf);
    Check(slot.Reply == model.reply);
    // never more than a header's worth, or less than the announced frame
    Check(slot.RxBuf.size() <= 6 || slot.RxBuf.size() < Announced(slot.RxBuf) + 6u);
    Check(slot.Reply.empty() || (slot.Reply.size() >= 7 && slot.Reply.size() == Announced(slot.Reply) + 6u));
  }
}

void FramedMode(FakeSocket& socket, TSocket_DEV& slot, const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos + 2 <= size) {
    // a reply of 7 to 260 bytes whose length field announces it exactly
    const size_t length = 7 + data[pos++] % 254;
    const uint8_t cuts = data[pos++];
    Bytes frame(length, '\0');
    for (size_t i = 0; i < length; ++i) frame[i] = pos < size ? static_cast<char>(data[pos++]) : 0;
    frame[4] = 0;
    frame[5] = static_cast<char>(length - 6);
    // the previous one was delivered
    slot.Reply.clear();
    const Bytes previous = slot.Reply;
    Check(slot.RxBuf.empty());
    // cut where the bits of `cuts` and the frame's own bytes say
    size_t done = 0;
    unsigned step = 0;
    while (done < length) {
      size_t piece = 1 + (static_cast<uint8_t>(frame[(done + step) % length]) ^ cuts) % (length - done);
      if ((cuts >> (step % 8)) & 1) piece = 1 + (piece - 1) % 7;  // small pieces, also across byte 7
      ++step;
      socket.reads.push_back({frame.substr(done, piece), 0, false});
      if (step % 3 == 0) socket.reads.push_back({"", -1, false});
      Deliver(socket);
      done += piece;
      Check(done == length ? slot.Reply == frame && slot.RxBuf.empty()
                           : slot.Reply == previous && slot.RxBuf == frame.substr(0, done));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int index = data[0] % (kLastDevice + 1);
  TSocket_DEV& slot = Socket_DEV[index];
  slot.RxBuf.clear();
  slot.Reply.clear();
  slot.Awaiting = true;
  slot.AwaitedId = kAwaited;

  FakeSocket socket;
  socket.Tag = index;
  socket.Handlers = LinkHandlers();
  socket.active = socket.connectionOpen = true;
  if (data[0] & 0x80)
    FramedMode(socket, slot, data + 1, size - 1);
  else
    FreeMode(socket, slot, data + 1, size - 1);
  // every read asked for the whole receive buffer
  for (int asked : socket.readSizes) Check(asked == kLinkReceiveBufferSize);
  CheckOthersUntouched(index);
  slot.RxBuf.clear();
  slot.Reply.clear();
  slot.Awaiting = false;
  slot.Connected = false;
  return 0;
}
