#pragma once
// Line settings of an open serial device. Kept apart from the port because the
// kernel's termios2 structure, needed for rates without a B constant, cannot
// share a translation unit with <termios.h>.

#include "serial/com_port.h"

// Raw mode, 8 data bits, 1 stop bit, `parity`, no flow control, no parity check,
// no hang-up on close, reads that never wait, at `baudRate` baud. Raises
// std::runtime_error with the system's text when the driver refuses or alters the
// rate, or, unless `pseudoTerminal`, the parity.
void ApplyLineSettings(int fd, int baudRate, TParity parity, bool pseudoTerminal);

// Discards the input and output buffered for the device; false when the driver refused.
bool FlushLine(int fd);
