#pragma once
// The events of the device links: each error names the device it came from, and a device
// that answers again after one is told once.

#include "links/client_socket.h"

// Writes the event of an error raised while link notifications were delivered, under the
// executable's file name, with its text as it is; an error that knows its link names the
// device in the event's data, and that device's next answer is told.
void ReportLinkError(const ESocketError& error);
// Entry `index` has answered on its link: the first answer after an error event writes one
// information event, "Восстановлена связь с устройством Dev3 10.0.0.5:502". Service thread.
void LinkAnswered(int index);
// Forgets the errors told, as at start.
void ResetLinkEvents();
