#include "platform/posix/serial_termios.h"

// <asm/termbits.h> brings struct termios2; <termios.h> must not be included here.
#include <asm/termbits.h>
#include <sys/ioctl.h>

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

// The output rate the driver reports.
int ReportedRate(const termios2& t) {
  const tcflag_t constant = t.c_cflag & CBAUD;
  if (constant == BOTHER) return static_cast<int>(t.c_ospeed);
  for (const auto& [value, c] : kRateConstants)
    if (c == constant) return value;
  return -1;
}

}  // namespace

void ApplyLineSettings(int fd, int baudRate, TParity parity, bool pseudoTerminal) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) Fail("reading the line settings", errno);

  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

  const tcflag_t rate = RateConstant(baudRate);
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | kParityBits | CRTSCTS | HUPCL);
  // an input rate of 0 means "the same as the output rate"
  t.c_cflag |= rate | CS8 | CLOCAL | CREAD | ParityFlags(parity);
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baudRate);

  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  if (ioctl(fd, TCSETS2, &t) != 0) Fail("setting the line", errno);

  // the driver accepts what it cannot do and reports what it did
  termios2 applied{};
  if (ioctl(fd, TCGETS2, &applied) != 0) Fail("reading the line settings", errno);
  const int reported = ReportedRate(applied);
  // a UART's divisor rarely gives the exact rate; the line tolerates 2 %
  if (reported < 0 || std::abs(reported - baudRate) * 50 > baudRate)
    throw std::runtime_error("the device does not support " + std::to_string(baudRate) +
                             " baud (the driver set " + std::to_string(reported) + ")");
  // a pseudo-terminal carries bytes, not characters on a wire: it always clears PARENB
  if (!pseudoTerminal && (applied.c_cflag & kParityBits) != ParityFlags(parity))
    throw std::runtime_error("the device does not support the parity");
}

bool FlushLine(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) == 0; }
