#include "platform/posix/serial_termios.h"

// <asm/termbits.h> brings struct termios2; <termios.h> must not be included here.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr std::array<std::pair<int, tcflag_t>, 11> kRateConstants = {{
    {110, B110},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;

[[noreturn]] void Fail(const char* what, int error) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

tcflag_t ParityFlags(TParity parity) {
  switch (parity) {
    case TParity::Even: return PARENB;
    case TParity::Odd: return PARENB | PARODD;
    // with CMSPAR, PARODD selects a parity bit that is always 1
    case TParity::Mark: return PARENB | CMSPAR | PARODD;
    case TParity::Space: return PARENB | CMSPAR;
    case TParity::None: break;
  }
  return 0;
}

// The B constant for `rate`, or BOTHER when the rate has none.
tcflag_t RateConstant(int rate) {
  for (const auto& [value, constant] : kRateConstants)
    if (value == rate) return constant;
  return BOTHER;
}

// An answer of a kernel or emulator that has no such request.
bool RequestMissing(int error) { return error == ENOSYS || error == ENOTTY || error == EINVAL; }

// Reads the line settings into `t`; where TCGETS2 is missing, with TCGETS, and
// `classic` then says so.
void ReadLine(LineIoctl io, int fd, termios2& t, bool& classic) {
  if (!classic) {
    if (io(fd, TCGETS2, &t) == 0) return;
    if (!RequestMissing(errno)) Fail("reading the line settings", errno);
    classic = true;
  }
  termios c{};
  if (io(fd, TCGETS, &c) != 0) Fail("reading the line settings", errno);
  t = termios2{};
  t.c_iflag = c.c_iflag;
  t.c_oflag = c.c_oflag;
  t.c_cflag = c.c_cflag;
  t.c_lflag = c.c_lflag;
  t.c_line = c.c_line;
  std::memcpy(t.c_cc, c.c_cc, sizeof c.c_cc);
}

// Writes the line settings `t`, with TCSETS when `classic`.
void WriteLine(LineIoctl io, int fd, termios2& t, bool classic) {
  if (!classic) {
    if (io(fd, TCSETS2, &t) != 0) Fail("setting the line", errno);
    return;
  }
  termios c{};
  c.c_iflag = t.c_iflag;
  c.c_oflag = t.c_oflag;
  c.c_cflag = t.c_cflag;
  c.c_lflag = t.c_lflag;
  c.c_line = t.c_line;
  std::memcpy(c.c_cc, t.c_cc, sizeof c.c_cc);
  if (io(fd, TCSETS, &c) != 0) Fail("setting the line", errno);
}

// The output rate the driver reports.
int ReportedRate(const termios2& t) {
  const tcflag_t constant = t.c_cflag & CBAUD;
  if (constant == BOTHER) return static_cast<int>(t.c_ospeed);
  for (const auto& [value, c] : kRateConstants)
    if (c == constant) return value;
  return -1;
}

}  // namespace

int SystemIoctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

void ApplyLineSettings(int fd, int baudRate, TParity parity, int stopBits, bool pseudoTerminal, LineIoctl io) {
  termios2 t{};
  bool classic = false;
  ReadLine(io, fd, t, classic);

  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

  const tcflag_t rate = RateConstant(baudRate);
  if (classic && rate == BOTHER)
    throw std::runtime_error("the device does not support " + std::to_string(baudRate) +
                             " baud (no termios2 for rates without a constant)");
  const tcflag_t stops = stopBits == 2 ? CSTOPB : 0;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | kParityBits | CRTSCTS | HUPCL);
  // an input rate of 0 means "the same as the output rate"
  t.c_cflag |= rate | CS8 | CLOCAL | CREAD | ParityFlags(parity) | stops;
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baudRate);

  // the descriptor is non-blocking: a read with nothing to take fails with EAGAIN, and
  // returns 0 only when the line has hung up (with VMIN 0 it would return 0 either way)
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  WriteLine(io, fd, t, classic);

  // the driver accepts what it cannot do and reports what it did
  termios2 applied{};
  ReadLine(io, fd, applied, classic);
  const int reported = ReportedRate(applied);
  // a UART's divisor rarely gives the exact rate; the line tolerates 2 %
  if (reported < 0 || std::abs(reported - baudRate) * 50 > baudRate)
    throw std::runtime_error("the device does not support " + std::to_string(baudRate) +
                             " baud (the driver set " + std::to_string(reported) + ")");
  // a pseudo-terminal carries bytes, not characters on a wire: it always clears PARENB
  if (!pseudoTerminal && (applied.c_cflag & kParityBits) != ParityFlags(parity))
    throw std::runtime_error("the device does not support the parity");
  // unlike PARENB, a pseudo-terminal keeps CSTOPB
  if ((applied.c_cflag & CSTOPB) != stops)
    throw std::runtime_error(std::string("the device does not support ") + (stops ? "2 stop bits" : "1 stop bit"));
}

void ApplyRs485Mode(int fd, int delayBeforeMs, int delayAfterMs, LineIoctl io) {
  serial_rs485 mode{};
  // without SER_RS485_RTS_AFTER_SEND, RTS is off between sends: the transceiver listens
  mode.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  mode.delay_rts_before_send = static_cast<__u32>(std::max(0, delayBeforeMs));
  mode.delay_rts_after_send = static_cast<__u32>(std::max(0, delayAfterMs));
  if (io(fd, TIOCSRS485, &mode) != 0) Fail("RS-485 mode", errno);
}

bool FlushLine(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) == 0; }
