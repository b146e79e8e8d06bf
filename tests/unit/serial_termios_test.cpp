// Line settings where the kernel or an emulator lacks termios2: the classic
// termios requests serve, on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/serial_termios.h"

namespace {

// What the stand-in ioctl answers to every request but the classic ones, and
// the requests it was given.
int missingError = ENOSYS;
std::vector<unsigned long> requests;

// An ioctl of a system without termios2: TCGETS and TCSETS reach the device,
// anything else fails with `missingError`.
int ClassicOnly(int fd, unsigned long request, void* arg) {
  requests.push_back(request);
  if (request == TCGETS || request == TCSETS) return SystemIoctl(fd, request, arg);
  errno = missingError;
  return -1;
}

// The slave side of a pseudo-terminal pair, open.
class PtySlave : public ::testing::Test {
 protected:
  void SetUp() override {
    requests.clear();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
  }
  void TearDown() override {
    if (slave >= 0) ::close(slave);
    if (master_ >= 0) ::close(master_);
  }

  // The parity bits of PARODD and CMSPAR that the line keeps (qemu-user drops CMSPAR).
  tcflag_t KeptParityBits() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    termios with = t;
    with.c_cflag |= PARODD | CMSPAR;
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &with), 0);
    termios back{};
    EXPECT_EQ(tcgetattr(slave, &back), 0);
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    return back.c_cflag & (PARODD | CMSPAR);
  }

  int slave = -1;

 private:
  int master_ = -1;
};

struct ClassicCase {
  int missing;
  int rate;
  speed_t constant;
  TParity parity;
  tcflag_t parityBits;  // what a pseudo-terminal keeps of them: it always clears PARENB
};

TEST_F(PtySlave, ClassicTermiosSetsTheLineWhenTermios2IsMissing) {
  const ClassicCase cases[] = {
      {ENOSYS, 9600, B9600, TParity::None, 0},
      {ENOTTY, 115200, B115200, TParity::Odd, PARODD},
      {EINVAL, 110, B110, TParity::Mark, CMSPAR | PARODD},
      {ENOSYS, 19200, B19200, TParity::Space, CMSPAR},
  };
  const tcflag_t kept = KeptParityBits();
  for (const ClassicCase& c : cases) {
    SCOPED_TRACE(c.rate);
    missingError = c.missing;
    // something to clear: the line starts canonical, echoing, at another rate
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 3;
    cfsetspeed(&before, B300);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    requests.clear();

    ApplyLineSettings(slave, c.rate, c.parity, 1, true, ClassicOnly);

    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.constant);
    EXPECT_EQ(cfgetispeed(&t), c.constant);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(t.c_cflag & kept, c.parityBits & kept);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // termios2 asked for once, then never again in the same setup
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.front(), static_cast<unsigned long>(TCGETS));
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](unsigned long r) { return r != TCGETS && r != TCSETS; }),
              1);
  }
}

TEST_F(PtySlave, ClassicTermiosRefusesRatesWithoutAConstant) {
  missingError = ENOTTY;
  for (int rate : {14400, 56000, 128000, 256000}) {
    requests.clear();
    try {
      ApplyLineSettings(slave, rate, TParity::None, 1, true, ClassicOnly);
      ADD_FAILURE() << rate << " baud was set";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("does not support " + std::to_string(rate) + " baud"),
                std::string::npos)
          << e.what();
    }
    // nothing was written to the line
    EXPECT_EQ(std::count(requests.begin(), requests.end(), static_cast<unsigned long>(TCSETS)), 0);
  }
}

TEST_F(PtySlave, OtherFailuresOfTermios2AreNotTakenForAMissingRequest) {
  for (int error : {EIO, EBADF, EPERM}) {
    missingError = error;
    requests.clear();
    EXPECT_THROW(ApplyLineSettings(slave, 9600, TParity::None, 1, true, ClassicOnly),
                 std::runtime_error);
    EXPECT_EQ(requests.size(), 1u) << error;
  }
}

}  // namespace
