#pragma once
// Line settings of an open serial device. Kept apart from the port because the
// kernel's termios2 structure, needed for rates without a B constant, cannot
// share a translation unit with <termios.h>.

#include "serial/com_port.h"

// The ioctl the line settings go through: the system's, or a test's stand-in.
using LineIoctl = int (*)(int fd, unsigned long request, void* arg);

// The system's ioctl.
int SystemIoctl(int fd, unsigned long request, void* arg);

// Raw mode, 8 data bits, 1 stop bit, `parity`, no flow control, no parity check,
// no hang-up on close, reads that never wait, at `baudRate` baud. Where termios2
// is missing (older kernels, qemu-user) the classic termios requests serve, and
// only rates with a B constant can be set. Raises std::runtime_error with the
// system's text when the driver refuses or alters the rate, or, unless
// `pseudoTerminal`, the parity.
void ApplyLineSettings(int fd, int baudRate, TParity parity, bool pseudoTerminal,
                       LineIoctl io = SystemIoctl);

// Discards the input and output buffered for the device; false when the driver refused.
bool FlushLine(int fd);
