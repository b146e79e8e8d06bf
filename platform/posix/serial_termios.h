#pragma once
// Line settings of an open serial device. Kept apart from the port because the
// kernel's termios2 structure, needed for rates without a B constant, cannot
// share a translation unit with <termios.h>.

#include "serial/com_port.h"

// The ioctl the line settings go through: the system's, or a test's stand-in.
using LineIoctl = int (*)(int fd, unsigned long request, void* arg);

// The system's ioctl.
int SystemIoctl(int fd, unsigned long request, void* arg);

// Raw mode, 8 data bits, `stopBits` stop bits (2, or else 1), `parity`, no flow control,
// no parity check, no hang-up on close, reads that never wait, at `baudRate` baud. Where
// termios2 is missing (older kernels, qemu-user) the classic termios requests serve, and
// only rates with a B constant can be set. Raises std::runtime_error with the system's
// text when the driver refuses or alters the rate or the stop bits, or, unless
// `pseudoTerminal`, the parity.
void ApplyLineSettings(int fd, int baudRate, TParity parity, int stopBits, bool pseudoTerminal,
                       LineIoctl io = SystemIoctl);

// The driver's RS-485 mode: RTS on while sending and off after it, raised `delayBeforeMs`
// before the first bit and held `delayAfterMs` after the last (below 0: none). Raises
// std::runtime_error "RS-485 mode: " and the system's text when the driver has no such mode.
void ApplyRs485Mode(int fd, int delayBeforeMs, int delayAfterMs, LineIoctl io = SystemIoctl);

// Discards the input and output buffered for the device; false when the driver refused.
bool FlushLine(int fd);
