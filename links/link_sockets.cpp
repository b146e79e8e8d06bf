#include "links/link_sockets.h"

#include <algorithm>
#include <vector>

#include "frames/give_up.h"
#include "frames/ostrel_obmen.h"
#include "frames/rtu_reply.h"
#include "links/link_groups.h"
#include "service/hot_path.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {
// Bytes 4 and 5 of the header are the length of what follows them, high byte first.
constexpr size_t kLengthHighByte = 4;
constexpr size_t kLengthLowByte = 5;
constexpr size_t kBytesBeforeLengthCount = 6;
// What a length field may count: the unit identifier and a PDU of at most 253 bytes.
constexpr size_t kShortestCounted = 1;
constexpr size_t kLongestCounted = 254;
// Connections in a row a device may close without a reply before the retry interval applies.
constexpr int kEmptyConnectionsTolerated = 2;

TSocket_DEV& SlotOf(const TClientSocket& sender) { return Socket_DEV[sender.Tag]; }

// The entry a reply on slot `link`'s connection is for: the one whose request in flight has
// its transaction identifier. A connection of one entry's own keeps every reply there, to be
// judged on delivery; on a shared one a reply no entry awaits has nowhere to go: -1.
int ReplyEntry(int link, const Bytes& reply) {
  const std::vector<int>& entries = LinkMembers(link);
  if (entries.size() == 1) return link;
  const uint16_t id = FrameTransId(reply);
  for (int i : entries)
    if (Socket_DEV[i].Awaiting && Socket_DEV[i].AwaitedId == id) return i;
  return -1;
}

// A complete reply taken from RxBuf: it waits in its entry's Reply for the next delivery. When
// one waits there already, the one that answers the request in flight stays and the other goes.
HOT_PATH void KeepReply(int link, Bytes&& reply) {
  TSocket_DEV& conn = Socket_DEV[link];
  ++conn.RepliesOnConnection;  // the device answers on this connection
  // traced as it came on the wire: on an RTU link, the RTU frame the reply was made from
  if (conn.Settling && FrameTransId(reply) == conn.SettleId) {
    // the late answer to a request given up: dropped, and the connection is free again
    Settled(link);
    Traffic.rejected.Add();
    if (Tracing()) {
      TraceReplyReceived(link, WireForm(link, reply));
      TraceReplyRejected(link, WireForm(link, reply), "its request was given up");
    }
    return;
  }
  const int index = ReplyEntry(link, reply);
  if (index < 0) {
    Traffic.rejected.Add();
    if (Tracing()) {
      TraceReplyReceived(link, WireForm(link, reply));
      TraceReplyRejected(link, WireForm(link, reply), "its request is no longer awaited");
    }
    return;
  }
  TSocket_DEV& slot = Socket_DEV[index];
  if (Tracing()) TraceReplyReceived(index, WireForm(index, reply));
  if (!slot.Reply.empty()) {
    const bool newAwaited = slot.Awaiting && FrameTransId(reply) == slot.AwaitedId;
    const bool oldAwaited = slot.Awaiting && FrameTransId(slot.Reply) == slot.AwaitedId;
    const bool keepOld = oldAwaited || !newAwaited;
    Bytes& dropped = keepOld ? reply : slot.Reply;
    Traffic.rejected.Add();
    if (Tracing())
      TraceReplyRejected(index, WireForm(index, dropped),
                         keepOld && oldAwaited ? "the awaited reply came before it"
                                               : "its transaction identifier is not the awaited request's");
    if (keepOld) return;
  }
  slot.Reply = std::move(reply);
  slot.ReplyAt = Now();
  slot.ReplyOnLastConnection = true;
}

// The entry on slot `link`'s connection whose request is in flight, or -1.
int AwaitingEntry(int link) {
  for (int i : LinkMembers(link))
    if (Socket_DEV[i].Awaiting) return i;
  return -1;
}

// Whether slot `link`'s connection still owes a reply: one request is in flight at a time, so
// none is owed once its reply waits for delivery, and none while nothing is in flight, unless
// a request given up may still be answered.
bool ReplyOwed(int link) {
  if (Socket_DEV[link].Settling) return true;
  const int index = AwaitingEntry(link);
  if (index < 0) return false;
  const TSocket_DEV& slot = Socket_DEV[index];
  return slot.Reply.empty() || FrameTransId(slot.Reply) != slot.AwaitedId;
}

// The request in flight on `socket`'s connection as it ends, its reply not come: it can no
// longer be answered, so it ends now, not at Request_Timeout. One that the device can be shown
// never to have received goes out again, once, on a fresh connection: the device closed the
// connection in order (`inOrder`), and its system had acknowledged none of the request's
// bytes when its close came (the request was written after the device had closed). One the
// device may have read is never sent twice: it is given up, and the master gets 0x0B or
// silence.
void EndInFlight(TClientSocket& socket, bool inOrder) {
  const int link = socket.Tag;
  TSocket_DEV& conn = Socket_DEV[link];
  const int index = AwaitingEntry(link);
  if (index < 0) return;
  TSocket_DEV& slot = Socket_DEV[index];
  // answered: its reply waits for delivery
  if (!slot.Reply.empty() && FrameTransId(slot.Reply) == slot.AwaitedId) return;
  const long unacknowledged = inOrder ? socket.Unacknowledged() : -1;
  const bool neverReceived = !conn.Written.empty() && unacknowledged >= static_cast<long>(conn.Written.size());
  // only the master's latest request, and only into an empty slot: a newer one supersedes it; it
  // goes back as the Modbus TCP request it was taken as (an RTU frame under its identifier)
  if (neverReceived && conn.SentAgain != conn.Written && slot.AwaitedSeq == LastLineRequest() &&
      slot.Request.PutBack(Devs[link].Rtu ? MakeTcpFrame(conn.Written.substr(0, conn.Written.size() - 2), slot.AwaitedId)
                                          : conn.Written,
                           slot.AwaitedSeq, conn.WrittenPlacedAt)) {
    slot.Awaiting = false;
    conn.SentAgain = conn.Written;
    if (Tracing()) TraceRequestSentAgain(index, "the device closed its connection before any of it reached it");
    return;
  }
  GiveUpRequest(index, Now(), "its connection ended before the reply came");
}

// Drops what slot `link` received that no request awaits.
void DropUnowed(int link, const char* why) {
  TSocket_DEV& slot = Socket_DEV[link];
  if (slot.RxBuf.empty()) return;
  Traffic.rejected.Add();
  if (Tracing()) TraceReplyRejected(link, slot.RxBuf, why);
  slot.RxBuf.clear();
}

// An RTU connection's bytes: the reply to the frame in flight, once complete, goes on as the
// Modbus TCP reply to its request, under that request's identifier. Bytes that come when
// nothing is in flight, or follow a complete reply, are dropped; so are bytes that cannot
// begin the reply, up to where it may begin: noise on the serial line, or the tail of an
// earlier reply, costs the reply behind it nothing.
HOT_PATH void TakeRtuReply(int link) {
  TSocket_DEV& conn = Socket_DEV[link];
  const int awaiting = AwaitingEntry(link);
  // the late answer to a request given up is recognised as well, to be dropped
  const bool settling = awaiting < 0 && conn.Settling && !conn.RtuSent.empty();
  if ((awaiting < 0 && !settling) || (awaiting >= 0 && !ReplyOwed(link))) {
    DropUnowed(link, "no request awaits it");
    return;
  }
  const int index = awaiting >= 0 ? awaiting : link;
  size_t length = 0;
  const char* why = nullptr;
  const char* firstWhy = nullptr;
  Bytes dropped;
  RtuReplyState state = RtuReplyAt(conn.RxBuf, conn.RtuSent, length, why);
  while (state == RtuReplyState::Broken) {
    if (!firstWhy) firstWhy = why;
    // the reply begins with the request's address: no byte before the next one can begin it
    const size_t next = conn.RtuSent.empty() ? Bytes::npos : conn.RxBuf.find(conn.RtuSent[0], 1);
    const size_t cut = std::min(next, conn.RxBuf.size());
    if (Tracing()) dropped.append(conn.RxBuf, 0, cut);
    conn.RxBuf.erase(0, cut);
    state = RtuReplyAt(conn.RxBuf, conn.RtuSent, length, why);
  }
  if (firstWhy) {
    Traffic.rejected.Add();
    if (Tracing()) TraceReplyRejected(index, dropped, firstWhy);
  }
  if (state != RtuReplyState::Complete) return;
  Bytes pdu = conn.RxBuf.substr(0, length - 2);
  if (conn.RxBuf.size() > length) {
    if (Tracing()) TraceReplyRejected(index, conn.RxBuf.substr(length), "it follows a complete reply");
    Traffic.rejected.Add();
  }
  conn.RxBuf.clear();
  conn.RtuSent.clear();
  KeepReply(link, MakeTcpFrame(pdu, settling ? conn.SettleId : Socket_DEV[index].AwaitedId));
}
}  // namespace

void CreateLink(int index, const TSocketHandlers& tmpl, SocketFactory& factory) {
  // an entry that shares another's connection has none of its own
  if (!CarriesLink(index)) return;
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
    CloseHere(index, false);
    slot.Socket.reset();
  }
  slot.LastTime = 0;
  slot.Reconnect = false;
}

void CloseHere(int index, bool reset) {
  TSocket_DEV& slot = Socket_DEV[index];
  if (!slot.Socket) return;
  slot.ClosingHere = true;
  try {
    if (reset)
      slot.Socket->Abort();
    else
      slot.Socket->Close();
  } catch (...) {
    slot.ClosingHere = false;
    throw;
  }
  slot.ClosingHere = false;
}

void ClientSocket1Lookup(TClientSocket&) {}

void ClientSocket1Connecting(TClientSocket&) {}

void ClientSocket1Connect(TClientSocket& Sender) {
  TSocket_DEV& slot = SlotOf(Sender);
  slot.Connected = true;
  // a new connection: what an earlier one left half-received never completes, and a request
  // sent on it is never answered here
  slot.RxBuf.clear();
  slot.RtuSent.clear();
  for (int i : LinkMembers(Sender.Tag)) {
    Socket_DEV[i].Awaiting = false;
    // a reply left over from an earlier connection is from now on delivered only while connected
    Socket_DEV[i].ReplyOnLastConnection = false;
  }
  // nothing given up on an earlier connection can be answered on this one
  Settled(Sender.Tag);
  slot.LinkFailed = false;
  slot.LinkErrored = false;
  slot.RepliesOnConnection = 0;
  slot.ConnectedAt = Now();
  if (!slot.Unsent.empty()) {
    // its head went out on the connection before: the rest would begin this one mid-frame
    slot.Unsent.clear();
    Traffic.droppedLinks.Add();
    if (Tracing()) TraceRequestDropped(slot.UnsentEntry, "its link closed before all of it was sent");
  }
  if (Tracing()) TraceLinkOpened(Sender);
}

void ClientSocket1Disconnect(TClientSocket& Sender) {
  TSocket_DEV& slot = SlotOf(Sender);
  if (slot.Connected) {
    EndInFlight(Sender, !slot.LinkErrored && !slot.ClosingHere);
    // A device that ends its connection after answering on it, closing it in order or
    // resetting it (one transaction per connection, or an idle limit of its own), has it
    // opened again at once by the next request; the retry interval is for connections that
    // failed or died. A device that closes connection after connection without an answer
    // counts as failing from its second such connection, so it is not hammered.
    const bool byDevice = !slot.ClosingHere;
    if (byDevice && slot.RepliesOnConnection == 1) slot.OneTransaction = true;
    if (slot.RepliesOnConnection > 0 && !(byDevice && Sender.PathDead())) {
      slot.EmptyConnections = 0;
      slot.Reconnect = true;
    } else if (!slot.LinkErrored) {
      ++slot.EmptyConnections;
      if (slot.EmptyConnections < kEmptyConnectionsTolerated) slot.Reconnect = true;
    }
  }
  slot.Connected = false;
  // a closed connection answers nothing more: a request given up on it is settled
  Settled(Sender.Tag);
  if (Tracing()) TraceLinkClosed(Sender);
}

HOT_PATH void ClientSocket1Read(TClientSocket& Sender) {
  try {
    TSocket_DEV& slot = SlotOf(Sender);
    char buffer[kLinkReceiveBufferSize];
    const int count = Sender.ReceiveBuf(buffer, kLinkReceiveBufferSize);
    if (count > 0) slot.RxBuf.append(buffer, std::min(count, kLinkReceiveBufferSize));
    if (Devs[Sender.Tag].Rtu) {
      if (count > 0) slot.RtuReceivedAt = Now();
      TakeRtuReply(Sender.Tag);
      return;
    }
    // one request is in flight at a time: bytes that come while no reply is owed, or follow
    // the one owed, answer nothing, and the next reply is framed from its own first byte
    while (!slot.RxBuf.empty()) {
      if (!ReplyOwed(Sender.Tag)) {
        DropUnowed(Sender.Tag, "no request awaits it");
        break;
      }
      if (slot.RxBuf.size() <= kBytesBeforeLengthCount) break;
      const size_t counted = (static_cast<size_t>(static_cast<unsigned char>(slot.RxBuf[kLengthHighByte])) << 8) |
                             static_cast<unsigned char>(slot.RxBuf[kLengthLowByte]);
      if (counted < kShortestCounted || counted > kLongestCounted) {
        // no reply is framed so: where the next one begins is lost with it
        Traffic.rejected.Add();
        if (Tracing()) TraceReplyRejected(Sender.Tag, slot.RxBuf, "its length field counts no Modbus reply");
        slot.RxBuf.clear();
        break;
      }
      const size_t expected = counted + kBytesBeforeLengthCount;
      if (slot.RxBuf.size() < expected) break;
      Bytes reply = slot.RxBuf.substr(0, expected);
      slot.RxBuf.erase(0, expected);
      KeepReply(Sender.Tag, std::move(reply));
    }
  } catch (...) {
    // a failed read has already notified and closed the link; RxBuf and Reply stay as they were
  }
}

void ClientSocket1Error(TClientSocket& Sender, TErrorEvent ErrorEvent, int& ErrorCode) {
  // a failed attempt has ended now: the retry interval counts from here
  // an error on the connection: its end is a failure, under the retry interval
  if (ErrorEvent == TErrorEvent::eeDisconnect || ErrorEvent == TErrorEvent::eeSend ||
      ErrorEvent == TErrorEvent::eeReceive)
    SlotOf(Sender).LinkErrored = true;
  if (ErrorEvent == TErrorEvent::eeConnect || ErrorEvent == TErrorEvent::eeLookup) {
    SlotOf(Sender).LastTime = Now();
    SlotOf(Sender).LinkFailed = true;
  }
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
