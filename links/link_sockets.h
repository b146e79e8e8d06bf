#pragma once
// The link sockets: one client socket per device slot, the notifications they
// deliver, and the reassembly of device replies in the slots.

#include "links/client_socket.h"

// Size of the read notification's receive buffer.
constexpr int kLinkReceiveBufferSize = 1001;

// Gives slot `index` a new, unopened socket with the template's handlers and the entry's host and port.
void CreateLink(int index, const TSocketHandlers& tmpl, SocketFactory& factory);
// Closes and destroys slot `index`'s socket, if any, and clears LastTime and Reconnect.
void FreeLink(int index);

// Closes slot `index`'s connection from the gateway's side, with a reset when `reset`: its
// disconnect notification knows the device did not end it. A request still in flight on it is
// given up, never sent again.
void CloseHere(int index, bool reset);

// Lookup notification: nothing to do.
void ClientSocket1Lookup(TClientSocket& Sender);
// Connecting notification: nothing to do.
void ClientSocket1Connecting(TClientSocket& Sender);
// Connect notification: the slot is connected, and a waiting reply no longer counts as this link's latest.
void ClientSocket1Connect(TClientSocket& Sender);
// Disconnect notification: the slot is no longer connected; the request in flight on it ends,
// and whether the link opens again at once or waits out the retry interval is decided.
void ClientSocket1Disconnect(TClientSocket& Sender);
// Read notification: appends the waiting bytes to RxBuf and hands a complete reply to Reply.
void ClientSocket1Read(TClientSocket& Sender);
// Error notification: leaves ErrorCode alone, so that the socket raises the error.
void ClientSocket1Error(TClientSocket& Sender, TErrorEvent ErrorEvent, int& ErrorCode);

// The six handlers above, as the template socket carries them.
TSocketHandlers LinkHandlers();
