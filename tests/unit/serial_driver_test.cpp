// What the serial port asks of the driver, seen through a stand-in ioctl: the stop bits
// in the line settings, and the RS-485 mode with its delays.
#include <gtest/gtest.h>

// termios2 as the port sets it; <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/serial_termios.h"

namespace {

// A driver as the stand-in ioctl plays it.
struct FakeDriver {
  termios2 line{};                  // the line settings it holds
  tcflag_t dropped = 0;             // control bits it cannot do, and clears when they are set
  int rs485Error = 0;               // its answer to TIOCSRS485; 0: taken
  std::vector<serial_rs485> rs485;  // every RS-485 mode asked for
};
FakeDriver driver;

int DriverIoctl(int, unsigned long request, void* arg) {
  switch (request) {
    case TCGETS2:
      *static_cast<termios2*>(arg) = driver.line;
      return 0;
    case TCSETS2:
      driver.line = *static_cast<termios2*>(arg);
      driver.line.c_cflag &= ~driver.dropped;
      return 0;
    case TIOCSRS485:
      driver.rs485.push_back(*static_cast<serial_rs485*>(arg));
      if (driver.rs485Error == 0) return 0;
      errno = driver.rs485Error;
      return -1;
    default:
      errno = ENOTTY;
      return -1;
  }
}

class SerialDriver : public ::testing::Test {
 protected:
  void SetUp() override { driver = FakeDriver{}; }
};

struct StopBitsCase {
  int stopBits;
  tcflag_t dropped;  // what the driver cannot do
  tcflag_t set;      // CSTOPB as the line is left; unused when refused
  bool refused;
};

TEST_F(SerialDriver, StopBitsAsAskedAndRefusedWhenTheDriverDropsThem) {
  const StopBitsCase cases[] = {
      {1, 0, 0, false},
      {2, 0, CSTOPB, false},
      {3, 0, 0, false},  // anything but 2 is one stop bit
      {1, CSTOPB, 0, false},
      {2, CSTOPB, 0, true},
  };
  for (const StopBitsCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.stopBits) + (c.dropped ? ", dropped" : ""));
    driver = FakeDriver{};
    driver.line.c_cflag = CSTOPB;  // a line left with two stop bits by a program before
    driver.dropped = c.dropped;
    for (bool pseudoTerminal : {false, true}) {
      if (!c.refused) {
        ApplyLineSettings(3, 9600, TParity::None, c.stopBits, pseudoTerminal, DriverIoctl);
        EXPECT_EQ(driver.line.c_cflag & CSTOPB, c.set);
        continue;
      }
      try {
        ApplyLineSettings(3, 9600, TParity::None, c.stopBits, pseudoTerminal, DriverIoctl);
        ADD_FAILURE() << "taken";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the device does not support 2 stop bits");
      }
    }
  }
}

struct Rs485Case {
  int before, after;                  // the delays asked for, ms
  unsigned sentBefore, sentAfter;     // what the driver is given
};

TEST_F(SerialDriver, Rs485ModeIsRtsOnWhileSendingWithTheDelays) {
  const Rs485Case cases[] = {
      {0, 0, 0, 0},
      {5, 20, 5, 20},
      {-1, 3, 0, 3},
      {7, -100, 7, 0},
  };
  for (const Rs485Case& c : cases) {
    ApplyRs485Mode(3, c.before, c.after, DriverIoctl);
    ASSERT_FALSE(driver.rs485.empty());
    const serial_rs485& mode = driver.rs485.back();
    SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.after));
    // RTS after send off, no receiving of its own sends: the transceiver listens between sends
    EXPECT_EQ(mode.flags, static_cast<__u32>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
    EXPECT_EQ(mode.delay_rts_before_send, c.sentBefore);
    EXPECT_EQ(mode.delay_rts_after_send, c.sentAfter);
  }
  EXPECT_EQ(driver.rs485.size(), std::size(cases));
}

TEST_F(SerialDriver, Rs485ModeRefusedRaisesWithTheSystemsReason) {
  for (int error : {ENOTTY, EINVAL, EIO}) {
    driver.rs485Error = error;
    try {
      ApplyRs485Mode(3, 0, 0, DriverIoctl);
      ADD_FAILURE() << "taken with error " << error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("RS-485 mode: ") + std::strerror(error));
    }
  }
}

}  // namespace
