#include "links/link_sockets.h"

#include <algorithm>

#include "service/hot_path.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {
// A Modbus TCP header is 7 bytes; a reply is judged once more than that has arrived.
constexpr size_t kHeaderSize = 7;
// Byte 5 of the header is the low byte of the length of what follows byte 5.
constexpr size_t kLengthLowByte = 5;
constexpr size_t kBytesBeforeLengthCount = 6;

TSocket_DEV& SlotOf(const TClientSocket& sender) { return Socket_DEV[sender.Tag]; }
}  // namespace

void CreateLink(int index, const TSocketHandlers& tmpl, SocketFactory& factory) {
  TSocket_DEV& slot = Socket_DEV[index];
  slot.Socket = factory.Create();
  TClientSocket& socket = *slot.Socket;
  socket.Tag = index;
  socket.Handlers = tmpl;
  socket.Host = Devs[index].IP;
  socket.Port = Devs[index].Port;
  socket.LinkTimeout = LinkTimeout;
  slot.LastTime = Now();
  slot.Reconnect = true;
}

void FreeLink(int index) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (slot.Socket) {
    slot.Socket->Close();
    slot.Socket.reset();
  }
  slot.LastTime = 0;
  slot.Reconnect = false;
}

void ClientSocket1Lookup(TClientSocket&) {}

void ClientSocket1Connecting(TClientSocket&) {}

void ClientSocket1Connect(TClientSocket& Sender) {
  TSocket_DEV& slot = SlotOf(Sender);
  slot.Connected = true;
  // a reply left over from an earlier connection is from now on delivered only while connected
  slot.ReplyOnLastConnection = false;
  if (Tracing()) TraceLinkOpened(Sender);
}

void ClientSocket1Disconnect(TClientSocket& Sender) {
  SlotOf(Sender).Connected = false;
  if (Tracing()) TraceLinkClosed(Sender);
}

HOT_PATH void ClientSocket1Read(TClientSocket& Sender) {
  try {
    TSocket_DEV& slot = SlotOf(Sender);
    char buffer[kLinkReceiveBufferSize];
    const int count = Sender.ReceiveBuf(buffer, kLinkReceiveBufferSize);
    if (count > 0) slot.RxBuf.append(buffer, std::min(count, kLinkReceiveBufferSize));
    if (slot.RxBuf.size() > kHeaderSize) {
      // the length's high byte (byte 4) is not consulted: no acceptable frame needs it
      const size_t expected =
          static_cast<unsigned char>(slot.RxBuf[kLengthLowByte]) + kBytesBeforeLengthCount;
      if (slot.RxBuf.size() > expected) {
        Traffic.rejected.Add();
        if (Tracing()) TraceReplyRejected(Sender.Tag, slot.RxBuf, "more bytes than its length field counts");
        slot.RxBuf.clear();
      } else if (slot.RxBuf.size() == expected) {
        slot.Reply = slot.RxBuf;
        slot.ReplyOnLastConnection = true;
        slot.RxBuf.clear();
        if (Tracing()) TraceReplyReceived(Sender.Tag, slot.Reply);
      }
    }
  } catch (...) {
    // a failed read has already notified and closed the link; RxBuf and Reply stay as they were
  }
}

void ClientSocket1Error(TClientSocket& Sender, TErrorEvent ErrorEvent, int& ErrorCode) {
  if (Tracing()) TraceLinkError(Sender, ErrorEvent, ErrorCode);
}

TSocketHandlers LinkHandlers() {
  TSocketHandlers handlers;
  handlers.OnLookup = ClientSocket1Lookup;
  handlers.OnConnecting = ClientSocket1Connecting;
  handlers.OnConnect = ClientSocket1Connect;
  handlers.OnDisconnect = ClientSocket1Disconnect;
  handlers.OnRead = ClientSocket1Read;
  handlers.OnError = ClientSocket1Error;
  return handlers;
}
