// The serial port on a real pseudo-terminal (the port opens the slave by its
// path, the test holds the master), the main thread's queue, and the serial setup.
#include <gtest/gtest.h>

// termios2 shows rates without a B constant; <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "platform/posix/com_port_posix.h"
#include "platform/posix/main_queue.h"
#include "serial/serial_line.h"
#include "service/gateway_reset.h"
#include "tables/arrays_vars.h"
#include "unit/pty_line.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 5s;  // bound of every wait for something that must happen

// Polls `done` until it holds or kPatience has passed; returns its last value.
bool WaitFor(const std::function<bool()>& done) { return PollUntil(done, kPatience); }

// The accepted rates that have a B constant, the only ones without termios2.
constexpr std::pair<int, tcflag_t> kClassicRates[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool HasRateConstant(int rate) {
  for (const auto& [value, constant] : kClassicRates)
    if (value == rate) return true;
  return false;
}

// A pseudo-terminal pair whose slave nobody has opened yet.
class Pty : public PtyLine {
 public:
  Pty() : PtyLine(kPatience) {}

  // The line settings; a pty pair reports the slave's through the master. Where
  // termios2 is missing (qemu-user), the classic request, the rate from its constant.
  termios2 Settings() const {
    termios2 t{};
    if (ioctl(master_, TCGETS2, &t) == 0) return t;
    termios c{};
    if (ioctl(master_, TCGETS, &c) != 0) throw std::runtime_error("TCGETS");
    t.c_iflag = c.c_iflag;
    t.c_oflag = c.c_oflag;
    t.c_cflag = c.c_cflag;
    t.c_lflag = c.c_lflag;
    std::memcpy(t.c_cc, c.c_cc, sizeof c.c_cc);
    for (const auto& [rate, constant] : kClassicRates)
      if ((c.c_cflag & CBAUD) == constant) t.c_ispeed = t.c_ospeed = static_cast<speed_t>(rate);
    return t;
  }
  // True when the system lacks termios2, so only rates with a B constant can be set.
  bool Termios2Missing() const {
    termios2 t{};
    return ioctl(master_, TCGETS2, &t) != 0 && (errno == ENOSYS || errno == ENOTTY || errno == EINVAL);
  }
  // The parity bits of PARODD and CMSPAR that the line keeps (qemu-user drops CMSPAR).
  tcflag_t KeptParityBits() const {
    termios c{};
    if (ioctl(master_, TCGETS, &c) != 0) throw std::runtime_error("TCGETS");
    termios with = c;
    with.c_cflag |= PARODD | CMSPAR;
    if (ioctl(master_, TCSETS, &with) != 0) throw std::runtime_error("TCSETS");
    termios back{};
    if (ioctl(master_, TCGETS, &back) != 0) throw std::runtime_error("TCGETS");
    if (ioctl(master_, TCSETS, &c) != 0) throw std::runtime_error("TCSETS");
    return back.c_cflag & (PARODD | CMSPAR);
  }
};

// A MainQueue run by a thread of its own, standing in for the main thread.
class QueueThread {
 public:
  QueueThread() : thread_([this] { queue.Run(); }) {}
  ~QueueThread() { Stop(); }
  // Ends the loop as the main thread's end would; the queue stays usable.
  void Stop() {
    queue.Quit();
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id Id() const { return thread_.get_id(); }

  MainQueue queue;

 private:
  std::thread thread_;
};

// Notifications seen by a port's handler, from whichever thread runs it.
struct Notifications {
  std::mutex mutex;
  std::vector<int> counts;
  std::vector<std::thread::id> threads;
  std::string bytes;

  void Record(int count, const std::string& read) {
    std::lock_guard<std::mutex> lock(mutex);
    counts.push_back(count);
    threads.push_back(std::this_thread::get_id());
    bytes += read;
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return counts.size();
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

// ---------------------------------------------------------------- MainQueue

TEST(MainQueue, SendRunsOnTheQueueThreadInOrderAndWaitsForTheTask) {
  QueueThread main;
  std::vector<int> order;  // written only on the queue thread
  std::vector<std::thread> senders;
  std::atomic<int> ranElsewhere{0};
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < 50; ++n) {
        bool done = false;
        main.queue.Send([&] {
          if (std::this_thread::get_id() != main.Id()) ++ranElsewhere;
          order.push_back(s * 1000 + n);
          done = true;
        });
        // Send has returned, so the task has run: no lock is needed to see it
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ranElsewhere.load(), 0);
  bool seen = false;
  main.queue.Send([&] { seen = true; });
  ASSERT_TRUE(seen);
  ASSERT_EQ(order.size(), 200u);
  // each sender's tasks keep their order
  for (int s = 0; s < 4; ++s) {
    int last = -1;
    for (int v : order)
      if (v / 1000 == s) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

TEST(MainQueue, PostedTasksKeepTheirOrderAmongSentOnes) {
  QueueThread main;
  std::vector<int> order;
  main.queue.Post([&] { order.push_back(1); });
  main.queue.Post([&] { order.push_back(2); });
  main.queue.Send([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ErrorOfASentTaskReachesTheSenderAndTheLoopGoesOn) {
  QueueThread main;
  EXPECT_THROW(main.queue.Send([] { throw std::runtime_error("read failed"); }), std::runtime_error);
  bool ran = false;
  main.queue.Send([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainQueue, ErrorOfAPostedTaskGoesToTheUnhandledHook) {
  MainQueue queue;
  std::string caught;
  queue.OnUnhandled = [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  queue.Post([] { throw std::runtime_error("posted"); });
  queue.Post([&] { queue.Quit(); });
  queue.Run();
  EXPECT_EQ(caught, "posted");
}

TEST(MainQueue, QuitReleasesAWaitingSenderAndLaterSendsReturnAtOnce) {
  MainQueue queue;  // nobody runs it
  std::atomic<bool> ran{false};
  std::atomic<bool> released{false};
  std::thread sender([&] {
    queue.Send([&] { ran = true; });
    released = true;
  });
  queue.Quit();
  sender.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(ran);

  queue.Send([&] { ran = true; });
  queue.Post([&] { ran = true; });
  queue.Run();  // returns at once: the queue has quit
  EXPECT_FALSE(ran);
}

TEST(MainQueue, QuitDuringATaskLetsItFinishBeforeItsSenderGoesOn) {
  QueueThread main;
  std::atomic<bool> finished{false};
  std::atomic<bool> finishedWhenReleased{false};
  std::thread sender([&] {
    main.queue.Send([&] {
      main.queue.Quit();  // from inside the running task
      finished = true;
    });
    finishedWhenReleased = finished.load();
  });
  sender.join();
  EXPECT_TRUE(finishedWhenReleased);
}

// ---------------------------------------------------------------- names, rules, settings

TEST(PortNames, MapToDevices) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COM1", "/dev/ttyS0"},        {"com10", "/dev/ttyS9"},     {"Com7", "/dev/ttyS6"},
      {"cOM256", "/dev/ttyS255"},    {"COM01", "/dev/ttyS0"},     {"COM0", "/dev/COM0"},
      {"COM", "/dev/COM"},           {"COMx", "/dev/COMx"},       {"COM1a", "/dev/COM1a"},
      {"COM-1", "/dev/COM-1"},       {"COM 1", "/dev/COM 1"},     {"ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/3", "/dev/pts/3"},  {"/tmp/COM1", "/tmp/COM1"},  {"xCOM1", "/dev/xCOM1"},
      {"COM99999999999", "/dev/COM99999999999"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(DevicePath(name), path) << name;
}

TEST(WriteRule, TimeOutIs100MsPerBytePlusOneSecond) {
  EXPECT_EQ(WriteTimeout(0), 1000ms);
  EXPECT_EQ(WriteTimeout(1), 1100ms);
  EXPECT_EQ(WriteTimeout(8), 1800ms);
  EXPECT_EQ(WriteTimeout(256), 26600ms);
}

TEST(SerialSettings, ParityLettersAreExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, TParity>> cases = {
      {"N", TParity::None},     {"E", TParity::Even},  {"O", TParity::Odd},
      {"M", TParity::Mark},     {"S", TParity::Space}, {"n", TParity::None},
      {"e", TParity::None},     {"o", TParity::None},  {"Even", TParity::None},
      {"E ", TParity::None},    {"", TParity::None},   {"EO", TParity::None},
  };
  for (const auto& [letter, parity] : cases) EXPECT_EQ(ParityFromLetter(letter), parity) << letter;
}

TEST(SerialSettings, OnlyTheFifteenRatesAreAccepted) {
  for (int rate : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
                   128000, 256000})
    EXPECT_EQ(AcceptedBaudRate(rate), rate);
  for (int rate : {9601, 0, -9600, 1, 230400, 75, 150, 1800, 28800, 460800})
    EXPECT_EQ(AcceptedBaudRate(rate), 9600) << rate;
}

// Records what the serial setup does to a port.
class RecordingPort : public TComPort {
 public:
  void Open() override {
    ++opens;
    if (refuse) throw std::runtime_error("refused");
  }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string&) override { return 0; }
  void Close() override {}
  bool Connected() const override { return false; }

  int opens = 0;
  bool refuse = false;
};

class SerialSetup : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
  void TearDown() override { ResetGateway(); }
};

TEST_F(SerialSetup, AppliesTheConfigurationAndOpensOnlyANamedPort) {
  RecordingPort port;
  ParityLetter = "O";
  BaudRateValue = 1200;
  StopBitsValue = 2;
  Rs485Mode = 1;
  Rs485DelayBefore = -5;
  Rs485DelayAfter = 3;
  SetupSerial(port);
  EXPECT_EQ(port.opens, 0);  // no port name: nothing opened, nothing raised
  EXPECT_EQ(port.Parity, TParity::Odd);
  EXPECT_EQ(port.BaudRate, 1200);
  EXPECT_EQ(port.StopBits, 2);
  EXPECT_TRUE(port.Rs485);
  EXPECT_EQ(port.Rs485DelayBeforeMs, 0);
  EXPECT_EQ(port.Rs485DelayAfterMs, 3);

  ComPortName = "COM3";
  ParityLetter = "e";
  BaudRateValue = 9601;
  StopBitsValue = 3;
  Rs485Mode = 2;
  SetupSerial(port);
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.Port, "COM3");
  EXPECT_EQ(port.Parity, TParity::None);
  EXPECT_EQ(port.BaudRate, 9600);
  EXPECT_EQ(port.StopBits, 1);
  EXPECT_FALSE(port.Rs485);  // only 1 asks for it

  port.refuse = true;
  EXPECT_THROW(SetupSerial(port), std::runtime_error);
}

TEST_F(SerialSetup, OpensThePseudoTerminalWithTheConfiguredLine) {
  Pty pty;
  PosixComPort port(nullptr);
  ComPortName = pty.SlavePath();
  ParityLetter = "M";
  BaudRateValue = 56000;
  StopBitsValue = 2;
  if (pty.Termios2Missing()) {
    // a rate without a B constant cannot be set: the port stays closed
    EXPECT_THROW(SetupSerial(port), std::runtime_error);
    EXPECT_FALSE(port.Connected());
    return;
  }
  SetupSerial(port);
  ASSERT_TRUE(port.Connected());
  const termios2 t = pty.Settings();
  EXPECT_EQ(t.c_ospeed, 56000u);
  EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD), static_cast<tcflag_t>(CMSPAR | PARODD));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

// ---------------------------------------------------------------- the port on a pseudo-terminal

class PortOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
  }
  void TearDown() override { ResetGateway(); }

  // Opens `port` on the pty's slave with the given line.
  void OpenPort(PosixComPort& port, int rate = 9600, TParity parity = TParity::None) {
    port.Port = pty.SlavePath();
    port.BaudRate = rate;
    port.Parity = parity;
    port.Open();
  }

  Pty pty;
};

TEST_F(PortOnPty, LineIsRawEightBitsOneStopNoFlowControlAtEveryAcceptedRate) {
  for (int rate : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
                   128000, 256000, 9601, 0}) {
    SCOPED_TRACE(rate);
    PosixComPort port(nullptr);
    if (pty.Termios2Missing() && !HasRateConstant(AcceptedBaudRate(rate))) {
      EXPECT_THROW(OpenPort(port, rate), std::runtime_error);
      EXPECT_FALSE(port.Connected());
      continue;
    }
    OpenPort(port, rate);
    const termios2 t = pty.Settings();
    const speed_t expected = rate == 9601 || rate == 0 ? 9600 : static_cast<speed_t>(rate);
    EXPECT_EQ(t.c_ospeed, expected);
    EXPECT_EQ(t.c_ispeed, expected);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | HUPCL | PARENB | PARODD | CMSPAR), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (INPCK | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT), 0u);
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    port.Close();
  }
}

TEST_F(PortOnPty, ParityBitsThatAPseudoTerminalKeeps) {
  // a pty always clears PARENB, so even parity cannot be told from none here;
  // PARODD and CMSPAR stay and show odd, mark and space
  const std::vector<std::pair<TParity, tcflag_t>> cases = {
      {TParity::None, 0},
      {TParity::Odd, PARODD},
      {TParity::Mark, CMSPAR | PARODD},
      {TParity::Space, CMSPAR},
  };
  const tcflag_t kept = pty.KeptParityBits();
  for (const auto& [parity, bits] : cases) {
    PosixComPort port(nullptr);
    OpenPort(port, 19200, parity);
    EXPECT_EQ(pty.Settings().c_cflag & kept, bits & kept) << static_cast<int>(parity);
  }
}

TEST_F(PortOnPty, RequestFromTheLineReachesItsSlotThroughTheQueueThread) {
  Devs[3].AddrCom = 1;
  Devs[3].AddrTcp = 17;
  QueueThread main;
  PosixComPort port(&main.queue);
  Notifications seen;
  port.OnRxChar = [&](int count) {
    const std::string read = port.Read(count);
    seen.Record(count, read);
    RtuReceived(read);
  };
  OpenPort(port);

  // the frame comes in two pieces, with null bytes in it
  pty.Send(std::string("\x01\x03\x00", 3));
  ASSERT_TRUE(WaitFor([&] { return seen.Size() >= 1; }));
  pty.Send(std::string("\x00\x00\x0A\xC5\xCD", 5));
  ASSERT_TRUE(WaitFor([&] { return !Socket_DEV[3].Request.Empty(); }));

  const uint16_t transId = Devs[3].TransId.load();
  const std::string id{static_cast<char>(transId >> 8), static_cast<char>(transId & 0xFF)};
  EXPECT_EQ(Socket_DEV[3].Request.Peek(), id + std::string("\x00\x00\x00\x06\x11\x03\x00\x00\x00\x0A", 10));
  port.Close();
  std::lock_guard<std::mutex> lock(seen.mutex);
  for (auto id : seen.threads) EXPECT_EQ(id, main.Id());
  for (int count : seen.counts) EXPECT_GE(count, 1);
  EXPECT_EQ(seen.bytes, std::string("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8));
}

TEST_F(PortOnPty, ServiceHandlerFeedsTheRequestPath) {
  Devs[5].AddrCom = 9;
  QueueThread main;
  PosixComPort port(&main.queue);
  port.OnRxChar = [&](int count) { ComPort1RxChar(port, count); };
  OpenPort(port);
  const Bytes frame = std::string("\x09\x04\x00\x10\x00\x02", 6);
  pty.Send(frame + CRC16(frame));
  ASSERT_TRUE(WaitFor([&] { return !Socket_DEV[5].Request.Empty(); }));
  EXPECT_EQ(Socket_DEV[5].Request.Peek().substr(6), frame);  // AddrTcp 0: the address stays
}

TEST_F(PortOnPty, ReadReturnsOnlyWhatHasArrivedWithoutWaiting) {
  PosixComPort port(nullptr);  // no handler: the bytes wait for Read
  OpenPort(port);
  EXPECT_EQ(port.Read(100), "");
  EXPECT_EQ(port.Read(0), "");
  pty.Send("abc");
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got += port.Read(100);
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, "abc");
}

TEST_F(PortOnPty, FramesWrittenArriveWholeAndUnaltered) {
  PosixComPort port(nullptr);
  OpenPort(port);
  const std::string first("\x01\x03\x14\x0A\x0D\x00\xFF\x11\x13", 9);  // LF, CR, XON, XOFF too
  const std::string second("\x02\x06\x00\x01\x00\x03\x98\x39", 8);
  EXPECT_EQ(port.Write(first), 9);
  EXPECT_EQ(port.Write(second), 8);
  EXPECT_EQ(port.Write(""), 0);
  EXPECT_EQ(pty.Receive(17), first + second);
}

TEST_F(PortOnPty, WriteGivesUpAtItsTimeOutWithTheBytesWrittenSoFar) {
  PosixComPort port(nullptr);
  port.SetWriteTimeout([](std::size_t) { return 200ms; });
  OpenPort(port);
  // the master never reads, so the line fills up long before this is written
  const std::string frame(4 << 20, '\x55');
  const int written = port.Write(frame);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int>(frame.size()));
}

TEST_F(PortOnPty, SecondOpenerIsRefusedUntilThePortCloses) {
  PosixComPort first(nullptr);
  OpenPort(first);
  // qemu-user has no TIOCGEXCL: the mark is then seen only by its effect below
  int exclusive = 0;
  const bool markVisible = ioctl(first.Descriptor(), TIOCGEXCL, &exclusive) == 0;
  if (markVisible) {
    EXPECT_EQ(exclusive, 1);
  }

  PosixComPort second(nullptr);
  second.Port = pty.SlavePath();
  EXPECT_THROW(second.Open(), std::runtime_error);
  EXPECT_FALSE(second.Connected());

  // another program that locks the device the usual way is kept out too
  // (TIOCEXCL alone does not stop a privileged opener)
  const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other >= 0) {
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }

  first.Close();
  second.Open();
  EXPECT_TRUE(second.Connected());
  second.Close();

  // closed, the device is no longer marked for exclusive use
  const int after = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(after, 0);
  if (markVisible) {
    ASSERT_EQ(ioctl(after, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
  }
  ::close(after);
}

TEST_F(PortOnPty, PortHeldByAnotherProgramIsRefused) {
  const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  PosixComPort port(nullptr);
  port.Port = pty.SlavePath();
  EXPECT_THROW(port.Open(), std::runtime_error);
  EXPECT_FALSE(port.Connected());
  ::close(other);
  port.Open();
  EXPECT_TRUE(port.Connected());
}

TEST_F(PortOnPty, Rs485ModeRefusedFailsTheOpenWithTheReasonAndReleasesTheDevice) {
  PosixComPort port(nullptr);
  port.Rs485 = true;
  try {
    OpenPort(port);
    FAIL() << "opened in RS-485 mode";
  } catch (const std::runtime_error& e) {
    // a terminal has no RS-485 mode; qemu-user, which runs the ARM builds' tests, does not
    // pass this request on at all
    const std::string why = e.what();
    EXPECT_TRUE(why == std::string("RS-485 mode: ") + std::strerror(ENOTTY) ||
                why == std::string("RS-485 mode: ") + std::strerror(ENOSYS))
        << why;
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_FALSE(port.Receiving());
  // neither the lock nor exclusive use is left behind
  port.Rs485 = false;
  OpenPort(port);
  EXPECT_TRUE(port.Connected());
}

TEST(PortOpen, FailuresRaiseAndLeaveThePortClosed) {
  for (const char* name : {"/dev/quenlith-no-such-port", "/dev/null", "/tmp"}) {
    PosixComPort port(nullptr);
    port.Port = name;
    try {
      port.Open();
      ADD_FAILURE() << name << " opened";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()), "") << name;
    }
    EXPECT_FALSE(port.Connected()) << name;
    EXPECT_EQ(port.Descriptor(), -1);
    EXPECT_FALSE(port.Receiving());
  }
  // a port that failed to open leaves no lock behind
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(PortClosed, ReadAndWriteRaiseCloseDoesNothing) {
  PosixComPort port(nullptr);
  EXPECT_FALSE(port.Connected());
  EXPECT_THROW(port.Read(1), std::runtime_error);
  EXPECT_THROW(port.Write("x"), std::runtime_error);
  port.Close();
  port.Close();
  EXPECT_FALSE(port.Receiving());
}

TEST_F(PortOnPty, CloseWhileIdleEndsTheEventThreadAndReleasesTheDevice) {
  {
    QueueThread main;
    PosixComPort port(&main.queue);
    OpenPort(port);
    EXPECT_TRUE(port.Receiving());
    port.Close();
    EXPECT_FALSE(port.Receiving());
    EXPECT_FALSE(port.Connected());
    EXPECT_FALSE(port.Failed());  // closed, not failed
    port.Close();
    OpenPort(port);  // released: it opens again
    EXPECT_TRUE(port.Connected());
  }  // the destructor closes the port
  PosixComPort again(nullptr);
  OpenPort(again);
  EXPECT_TRUE(again.Connected());
}

TEST_F(PortOnPty, CloseWaitsForTheNotificationInProgress) {
  QueueThread main;
  PosixComPort port(&main.queue);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::string read;  // written by the handler, read after Close
  port.OnRxChar = [&](int count) {
    entered = true;
    WaitFor([&] { return release.load(); });
    read = port.Read(count);  // the device is still open while Close waits
    finished = true;
  };
  OpenPort(port);
  pty.Send("xyz");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  std::atomic<bool> finishedWhenClosed{false};
  std::thread service([&] {
    port.Close();
    finishedWhenClosed = finished.load();
  });
  release = true;
  service.join();
  EXPECT_TRUE(finishedWhenClosed);
  EXPECT_EQ(read, "xyz");
}

TEST_F(PortOnPty, FarEndClosedEndsTheNotificationsAndMarksThePortFailed) {
  for (bool withQueue : {true, false}) {
    SCOPED_TRACE(withQueue);
    Pty line;
    QueueThread main;
    PosixComPort port(withQueue ? &main.queue : nullptr);
    Notifications seen;
    port.OnRxChar = [&](int count) { seen.Record(count, port.Read(count)); };
    port.Port = line.SlavePath();
    port.Open();
    line.Send("1");
    ASSERT_TRUE(WaitFor([&] { return seen.Bytes() == "1"; }));

    EXPECT_FALSE(port.Failed());
    line.CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return port.Failed(); }));
    EXPECT_FALSE(port.Receiving());  // ended, so it cannot spin
    EXPECT_EQ(seen.Size(), 1u);
    EXPECT_TRUE(port.Connected());  // the port stays open until it is closed
    EXPECT_THROW(port.Write("x"), std::runtime_error);
    // that terminal is gone for good: asked while this port still holds its number, which
    // once freed may go to a terminal another test is using
    PosixComPort again(nullptr);
    again.Port = line.SlavePath();
    EXPECT_THROW(again.Open(), std::runtime_error);
    EXPECT_NO_THROW(port.Close());
    EXPECT_FALSE(port.Connected());
  }
}

// A new terminal at the same path, as a USB adapter plugged in again appears: the
// port opens on it with the same settings, and the failure mark is gone.
TEST_F(PortOnPty, ReopenedOnANewTerminalAtTheSamePath) {
  const std::string link = (std::filesystem::temp_directory_path() /
                            ("quenlith-reopen-" + std::to_string(getpid()))).string();
  auto line = std::make_unique<Pty>();
  std::filesystem::remove(link);
  std::filesystem::create_symlink(line->SlavePath(), link);
  QueueThread main;
  PosixComPort port(&main.queue);
  Notifications seen;
  port.OnRxChar = [&](int count) { seen.Record(count, port.Read(count)); };
  port.Port = link;
  port.BaudRate = 19200;
  port.Parity = TParity::Even;
  port.Open();
  line->CloseMaster();
  ASSERT_TRUE(WaitFor([&] { return port.Failed(); }));
  port.Close();

  line = std::make_unique<Pty>();
  std::filesystem::remove(link);
  std::filesystem::create_symlink(line->SlavePath(), link);
  port.Open();
  EXPECT_FALSE(port.Failed());
  EXPECT_EQ(line->Settings().c_ospeed, 19200u);
  line->Send("back");
  EXPECT_TRUE(WaitFor([&] { return seen.Bytes() == "back"; })) << seen.Bytes();
  port.Close();
  std::filesystem::remove(link);
}

TEST_F(PortOnPty, FailingHandlerEndsTheNotifications) {
  QueueThread main;
  PosixComPort port(&main.queue);
  std::atomic<int> calls{0};
  port.OnRxChar = [&](int) {
    ++calls;
    throw std::runtime_error("the device failed");
  };
  OpenPort(port);
  pty.Send("a");
  ASSERT_TRUE(WaitFor([&] { return !port.Receiving(); }));
  // the event thread marks the port failed just after it stops receiving
  EXPECT_TRUE(WaitFor([&] { return port.Failed(); }));
  pty.Send("b");
  // the queue still works, and it has nothing from the port to run
  main.queue.Send([] {});
  EXPECT_EQ(calls.load(), 1);
  std::string left;  // the bytes stay on the line
  EXPECT_TRUE(WaitFor([&] {
    left += port.Read(10);
    return left == "ab";
  })) << left;
  port.Close();
}

TEST_F(PortOnPty, QueueThatHasQuitDropsNotificationsWithoutBlockingThePort) {
  QueueThread main;
  PosixComPort port(&main.queue);
  std::atomic<int> calls{0};
  port.OnRxChar = [&](int) { ++calls; };
  OpenPort(port);
  main.Stop();
  pty.Send("a");
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got += port.Read(10);
    return got == "a";
  }));
  port.Close();
  EXPECT_EQ(calls.load(), 0);
}

// ---------------------------------------------------------------- the silence notification

// What a port told, in order: the bytes its receive notifications read, and '|' for each
// silence; with the thread of each notification.
struct Told {
  std::mutex mutex;
  std::string log;
  std::vector<std::thread::id> threads;

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    log += what;
    threads.push_back(std::this_thread::get_id());
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  // Whether the log holds `bytes` bytes and `silences` silences.
  bool Holds(std::size_t bytes, std::size_t silences) {
    const std::string now = Log();
    const auto told = static_cast<std::size_t>(std::count(now.begin(), now.end(), '|'));
    return now.size() - told >= bytes && told >= silences;
  }
};

constexpr auto kPieceGap = 5ms;

// Writes `pieces` into the line kPieceGap apart; false when a write ended more than half of
// `silence` after the one before it began, as a busy machine may make them, so that a
// silence between them is no fault of the port's.
bool SendSpell(Pty& line, const std::vector<std::string>& pieces, std::chrono::milliseconds silence) {
  bool inTime = true;
  auto began = Clock::now();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kPieceGap);
    const auto before = Clock::now();
    line.Send(pieces[i]);
    inTime = inTime && (i == 0 || Clock::now() - began < silence / 2);
    began = before;
  }
  return inTime;
}

TEST_F(PortOnPty, SilenceComesOnceAfterTheLastPieceOfEachSpell) {
  struct Case {
    const char* name;
    bool withQueue;
    int silenceMs;
    const char* log;  // what the port tells of the two spells
  };
  const Case cases[] = {
      {"through the queue", true, 40, "abcdefgh|ijkl|"},
      {"on the event thread", false, 40, "abcdefgh|ijkl|"},
      {"no silence time", true, 0, "abcdefghijkl"},
  };
  const std::vector<std::string> spells[] = {{"ab", "cd", "ef", "gh"}, {"ij", "kl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto silence = std::chrono::milliseconds(c.silenceMs > 0 ? c.silenceMs : 40);
    // a spell whose pieces a busy machine sent too far apart is sent again, a bounded number of times
    bool inTime = false;
    for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
      Pty line;
      QueueThread main;
      PosixComPort port(c.withQueue ? &main.queue : nullptr);
      Told told;
      port.OnRxChar = [&](int count) { told.Record(port.Read(count)); };
      port.OnSilence = [&] { told.Record("|"); };
      port.SilenceMs = c.silenceMs;
      port.Port = line.SlavePath();
      port.Open();
      inTime = true;
      std::size_t bytes = 0;
      std::size_t silences = 0;
      for (const auto& pieces : spells) {
        inTime = SendSpell(line, pieces, silence) && inTime;
        for (const auto& piece : pieces) bytes += piece.size();
        if (c.silenceMs > 0) ++silences;
        EXPECT_TRUE(WaitFor([&] { return told.Holds(bytes, silences); })) << told.Log();
        // quiet for longer than the silence time: no second silence
        std::this_thread::sleep_for(3 * silence);
      }
      port.Close();
      if (!inTime) continue;
      EXPECT_EQ(told.Log(), c.log);
      std::lock_guard<std::mutex> lock(told.mutex);
      for (auto id : told.threads) EXPECT_EQ(id, c.withQueue ? main.Id() : told.threads.front());
      EXPECT_NE(told.threads.front(), std::this_thread::get_id());
    }
    EXPECT_TRUE(inTime) << "no spell went out with its pieces close enough";
  }
}

TEST_F(PortOnPty, NoSilenceAfterClose) {
  QueueThread main;
  PosixComPort port(&main.queue);
  Told told;
  port.OnRxChar = [&](int count) { told.Record(port.Read(count)); };
  port.OnSilence = [&] { told.Record("|"); };
  port.SilenceMs = 40;
  OpenPort(port);
  pty.Send("x");
  ASSERT_TRUE(WaitFor([&] { return told.Holds(1, 0); }));
  port.Close();
  const std::string closed = told.Log();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(told.Log(), closed);
}

// Like a failing receive handler: the notifications end and the port is taken for failed.
TEST_F(PortOnPty, FailingSilenceHandlerMarksThePortFailed) {
  QueueThread main;
  PosixComPort port(&main.queue);
  port.OnRxChar = [&](int count) { port.Read(count); };
  port.OnSilence = [] { throw std::runtime_error("no frame"); };
  port.SilenceMs = 30;
  OpenPort(port);
  pty.Send("x");
  ASSERT_TRUE(WaitFor([&] { return port.Failed(); }));
  EXPECT_FALSE(port.Receiving());
}

}  // namespace
