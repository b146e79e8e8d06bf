// The serial port on the Win32 communications API. The line settings are
// checked as the driver is given them; the exchange of bytes runs on a real
// serial line when QUENLITH_TEST_COM_A and QUENLITH_TEST_COM_B name two ports
// joined to each other (under Wine: a socat pseudo-terminal pair linked into
// the prefix's dosdevices), and is skipped otherwise.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/com_port_win32.h"
#include "platform/win32/message_loop.h"

namespace {

// Wine opens a serial device as often as asked: the share mode is not enforced there.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(ComPortSettings, TheDeviceNameWorksForEveryPortNumber) {
  EXPECT_EQ(DevicePath("COM1"), "\\\\.\\COM1");
  EXPECT_EQ(DevicePath("COM10"), "\\\\.\\COM10");
  EXPECT_EQ(DevicePath("COM256"), "\\\\.\\COM256");
}

TEST(ComPortSettings, TheDcbHasTheLineSettingsAskedForWhateverTheDriverHadBefore) {
  struct Case {
    TParity parity;
    BYTE code;
  };
  const Case cases[] = {{TParity::None, NOPARITY},
                        {TParity::Even, EVENPARITY},
                        {TParity::Odd, ODDPARITY},
                        {TParity::Mark, MARKPARITY},
                        {TParity::Space, SPACEPARITY}};
  struct LineCase {
    int stopBits;
    bool rs485;
    BYTE stopCode;
    DWORD rts;
  };
  const LineCase lines[] = {{1, false, ONESTOPBIT, RTS_CONTROL_DISABLE},
                            {2, false, TWOSTOPBITS, RTS_CONTROL_DISABLE},
                            {3, false, ONESTOPBIT, RTS_CONTROL_DISABLE},  // anything but 2 is one
                            {1, true, ONESTOPBIT, RTS_CONTROL_TOGGLE},
                            {2, true, TWOSTOPBITS, RTS_CONTROL_TOGGLE}};
  // a driver left with every handshake on, 7 bits, two stop bits and parity checked
  DCB before{};
  before.DCBlength = sizeof(DCB);
  before.fParity = TRUE;
  before.fOutxCtsFlow = TRUE;
  before.fOutxDsrFlow = TRUE;
  before.fDtrControl = DTR_CONTROL_HANDSHAKE;
  before.fDsrSensitivity = TRUE;
  before.fOutX = TRUE;
  before.fInX = TRUE;
  before.fErrorChar = TRUE;
  before.fNull = TRUE;
  before.fRtsControl = RTS_CONTROL_TOGGLE;
  before.fAbortOnError = TRUE;
  before.ByteSize = 7;
  before.StopBits = TWOSTOPBITS;
  before.XonLim = 123;
  for (int rate : {110, 9600, 14400, 56000, 128000, 256000}) {
    for (const Case& c : cases) {
      for (const LineCase& line : lines) {
        SCOPED_TRACE(std::to_string(rate) + " parity " + std::to_string(c.code) + " stop bits " +
                     std::to_string(line.stopBits) + (line.rs485 ? " RS-485" : ""));
        const DCB d = MakeDcb(before, rate, c.parity, line.stopBits, line.rs485);
        EXPECT_EQ(d.DCBlength, sizeof(DCB));
        EXPECT_EQ(d.BaudRate, static_cast<DWORD>(rate));
        EXPECT_EQ(d.ByteSize, 8);
        EXPECT_EQ(d.StopBits, line.stopCode);
        EXPECT_EQ(d.Parity, c.code);
        EXPECT_FALSE(d.fParity);  // parity errors are neither detected nor reported
        EXPECT_TRUE(d.fBinary);
        EXPECT_FALSE(d.fOutxCtsFlow);
        EXPECT_FALSE(d.fOutxDsrFlow);
        EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
        EXPECT_EQ(d.fRtsControl, line.rts);  // with RS-485, on while sending
        EXPECT_FALSE(d.fDsrSensitivity);
        EXPECT_FALSE(d.fOutX);
        EXPECT_FALSE(d.fInX);
        EXPECT_FALSE(d.fErrorChar);
        EXPECT_FALSE(d.fNull);  // null bytes are received like any other
        EXPECT_FALSE(d.fAbortOnError);
        EXPECT_EQ(d.XonLim, 123);  // what the line settings do not name is the driver's
      }
    }
  }
}

TEST(ComPortSettings, ReadsNeverWaitAndWritesAreBoundedByTheirLength) {
  const COMMTIMEOUTS t = MakeTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
}

TEST(ComPort, APortThatDoesNotExistFailsToOpenAndStaysClosed) {
  Win32ComPort port(nullptr);
  port.Port = "COM199";
  try {
    port.Open();
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("COM199: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_FALSE(port.Receiving());
  EXPECT_THROW(port.Read(10), std::runtime_error);
  EXPECT_THROW(port.Write("x"), std::runtime_error);
  port.Close();  // nothing to do
}

TEST(MessageLoop, RunsSentWorkOnItsThreadOneAtATimeAndPassesErrorsBack) {
  MessageLoop loop;
  const DWORD loopThread = GetCurrentThreadId();
  std::vector<DWORD> ranOn;
  std::string failure;
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) loop.Send([&] { ranOn.push_back(GetCurrentThreadId()); });
    try {
      loop.Send([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    loop.Quit();
    loop.Send([&] { ranOn.push_back(0); });  // dropped: returns at once
  });
  loop.Run();
  sender.join();
  EXPECT_EQ(ranOn, (std::vector<DWORD>{loopThread, loopThread, loopThread}));
  EXPECT_EQ(failure, "handler failed");
}

// Two ports joined by a serial line, from the environment.
class ComPortLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* a = std::getenv("QUENLITH_TEST_COM_A");
    const char* b = std::getenv("QUENLITH_TEST_COM_B");
    if (!a || !*a || !b || !*b) GTEST_SKIP() << "QUENLITH_TEST_COM_A and QUENLITH_TEST_COM_B are not set";
    nameA = a;
    nameB = b;
  }
  std::string nameA, nameB;
};

// Runs `loop` on this thread until `done` holds or 10 s have passed.
template <class Done>
void RunLoopUntil(MessageLoop& loop, Done done) {
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop.Quit();
    stop = true;
  });
  loop.Run();
  watcher.join();
}

TEST_F(ComPortLine, BytesArriveAsNotificationsOnTheLoopsThreadAndFramesGoOutWhole) {
  MessageLoop loop;
  const DWORD loopThread = GetCurrentThreadId();
  Win32ComPort gateway(&loop);
  gateway.Port = nameA;
  gateway.BaudRate = 115200;
  gateway.Parity = TParity::Even;
  std::mutex mutex;
  std::string received;
  std::vector<DWORD> threads;
  gateway.OnRxChar = [&](int count) {
    EXPECT_GE(count, 1);
    const std::string bytes = gateway.Read(count);
    std::lock_guard<std::mutex> lock(mutex);
    received += bytes;
    threads.push_back(GetCurrentThreadId());
  };
  gateway.Open();
  EXPECT_TRUE(gateway.Connected());
  EXPECT_TRUE(gateway.Receiving());

  // the port is held exclusively (not enforced by Wine, where a second opener
  // would also take over the first one's event wait)
  if (!UnderWine()) {
    Win32ComPort intruder(nullptr);
    intruder.Port = nameA;
    EXPECT_THROW(intruder.Open(), std::runtime_error);
    EXPECT_FALSE(intruder.Connected());
  }

  Win32ComPort master(nullptr);  // its notifications run on its event thread
  master.Port = nameB;
  master.BaudRate = 115200;
  std::string back;
  master.OnRxChar = [&](int count) {
    const std::string bytes = master.Read(count);
    std::lock_guard<std::mutex> lock(mutex);
    back += bytes;
  };
  master.Open();

  // a request with a null byte in it, in two writes
  const std::string request("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8);
  EXPECT_EQ(master.Write(request.substr(0, 3)), 3);
  EXPECT_EQ(master.Write(request.substr(3)), 5);
  RunLoopUntil(loop, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() >= request.size();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received, request) << gateway.EndReason();
    ASSERT_FALSE(threads.empty());
    for (DWORD t : threads) EXPECT_EQ(t, loopThread);
  }

  // a reply written by the gateway arrives whole; an empty frame writes nothing
  const std::string reply("\x01\x03\x02\x12\x34\xB5\x33", 7);
  EXPECT_EQ(gateway.Write(std::string()), 0);
  EXPECT_EQ(gateway.Write(reply), 7);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (back.size() >= reply.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(back, reply);
  }

  master.Close();
  gateway.Close();
  EXPECT_FALSE(gateway.Connected());
  EXPECT_FALSE(gateway.Receiving());
  // released: the port opens again
  Win32ComPort again(nullptr);
  again.Port = nameA;
  EXPECT_NO_THROW(again.Open());
  again.Close();
}

TEST_F(ComPortLine, NotificationsGoOnThroughAStreamOfSmallWrites) {
  // every arrival ends one wait for events and starts the next: none may end the notifications
  Win32ComPort gateway(nullptr);
  gateway.Port = nameA;
  std::mutex mutex;
  std::string received;
  gateway.OnRxChar = [&](int count) {
    const std::string bytes = gateway.Read(count);
    std::lock_guard<std::mutex> lock(mutex);
    received += bytes;
  };
  gateway.Open();
  Win32ComPort master(nullptr);
  master.Port = nameB;
  master.Open();
  std::string sent;
  for (int i = 0; i < 150; ++i) {
    const std::string chunk = {static_cast<char>(i), static_cast<char>(i >> 8), '\0'};
    EXPECT_EQ(master.Write(chunk), 3);
    sent += chunk;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 0 : 7));
  }
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (received.size() >= sent.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received.size(), sent.size()) << gateway.EndReason();
    EXPECT_EQ(received, sent);
  }
  EXPECT_TRUE(gateway.Receiving()) << gateway.EndReason();
  master.Close();
  gateway.Close();
}

// A read that fails in the receive handler is the port failing: the notifications
// end, the port says so, and opening it again clears that.
TEST_F(ComPortLine, FailingHandlerMarksThePortFailedUntilItOpensAgain) {
  Win32ComPort gateway(nullptr);
  gateway.Port = nameA;
  std::atomic<bool> fail{true};
  std::atomic<int> calls{0};
  gateway.OnRxChar = [&](int count) {
    ++calls;
    if (fail) throw std::runtime_error("the device failed");
    gateway.Read(count);
  };
  gateway.Open();
  EXPECT_FALSE(gateway.Failed());
  Win32ComPort master(nullptr);
  master.Port = nameB;
  master.Open();
  master.Write("x");
  for (int i = 0; i < 1000 && !gateway.Failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gateway.Failed());
  EXPECT_FALSE(gateway.Receiving());
  EXPECT_NE(gateway.EndReason().find("the device failed"), std::string::npos) << gateway.EndReason();

  gateway.Close();
  fail = false;
  gateway.Open();
  EXPECT_FALSE(gateway.Failed());
  EXPECT_TRUE(gateway.Receiving());
  const int before = calls.load();
  master.Write("y");
  for (int i = 0; i < 1000 && calls.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(calls.load(), before);
  EXPECT_FALSE(gateway.Failed());
  gateway.Close();
  master.Close();
}

TEST_F(ComPortLine, CloseWaitsForTheNotificationInProgress) {
  Win32ComPort gateway(nullptr);
  gateway.Port = nameA;
  std::atomic<bool> inHandler{false};
  std::atomic<bool> handlerDone{false};
  gateway.OnRxChar = [&](int count) {
    inHandler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gateway.Read(count);
    handlerDone = true;
  };
  gateway.Open();
  Win32ComPort master(nullptr);
  master.Port = nameB;
  master.Open();
  master.Write("x");
  for (int i = 0; i < 1000 && !inHandler; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(inHandler.load());
  gateway.Close();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_FALSE(gateway.Receiving());
  master.Close();
}

// What a port told, in order: the bytes its receive notifications read, and '|' for each
// silence; with the thread of each notification.
struct Told {
  std::mutex mutex;
  std::string log;
  std::vector<DWORD> threads;

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    log += what;
    threads.push_back(GetCurrentThreadId());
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

// Polls `done` every 10 ms for at most 10 s; returns its last value.
template <class Done>
bool PollFor(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Writes `pieces` from `master` 5 ms apart; false when a write ended more than half of
// `silence` after the one before it began, as a busy machine may make them, so that a
// silence between them is no fault of the port's.
bool SendSpell(Win32ComPort& master, const std::vector<std::string>& pieces, std::chrono::milliseconds silence) {
  using Clock = std::chrono::steady_clock;
  bool inTime = true;
  auto began = Clock::now();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = Clock::now();
    master.Write(pieces[i]);
    inTime = inTime && (i == 0 || Clock::now() - began < silence / 2);
    began = before;
  }
  return inTime;
}

// Under Wine each wait for events is given up every few milliseconds and made again; the
// silence is told all the same, once a spell, and a wait left under way when the silence
// time runs out goes on reporting the bytes that follow.
TEST_F(ComPortLine, SilenceComesOnceAfterTheLastPieceOfEachSpell) {
  struct Case {
    const char* name;
    bool withLoop;
    int silenceMs;
    const char* log;  // what the port tells of the two spells
  };
  const Case cases[] = {
      {"through the loop", true, 40, "abcdefgh|ijkl|"},
      {"on the event thread", false, 40, "abcdefgh|ijkl|"},
      {"no silence time", false, 0, "abcdefghijkl"},
  };
  const std::vector<std::string> spells[] = {{"ab", "cd", "ef", "gh"}, {"ij", "kl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto silence = std::chrono::milliseconds(c.silenceMs > 0 ? c.silenceMs : 40);
    // a spell whose pieces a busy machine sent too far apart is sent again, a bounded number of times
    bool inTime = false;
    for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
      MessageLoop loop;
      Win32ComPort gateway(c.withLoop ? &loop : nullptr);
      Told told;
      gateway.OnRxChar = [&](int count) { told.Record(gateway.Read(count)); };
      gateway.OnSilence = [&] { told.Record("|"); };
      gateway.SilenceMs = c.silenceMs;
      gateway.Port = nameA;
      gateway.Open();
      Win32ComPort master(nullptr);
      master.Port = nameB;
      master.Open();
      std::atomic<bool> done{false};
      std::atomic<bool> sentInTime{true};
      std::atomic<bool> allTold{true};
      std::thread farEnd([&] {
        std::size_t bytes = 0;
        std::size_t silences = 0;
        for (const auto& pieces : spells) {
          if (!SendSpell(master, pieces, silence)) sentInTime = false;
          for (const auto& piece : pieces) bytes += piece.size();
          if (c.silenceMs > 0) ++silences;
          if (!PollFor([&] { return told.Holds(bytes, silences); })) allTold = false;
          // quiet for longer than the silence time: no second silence
          std::this_thread::sleep_for(3 * silence);
        }
        done = true;
      });
      if (c.withLoop) RunLoopUntil(loop, [&] { return done.load(); });
      farEnd.join();
      master.Close();
      gateway.Close();
      inTime = sentInTime;
      EXPECT_TRUE(allTold) << told.Log() << gateway.EndReason();
      if (!inTime) continue;
      EXPECT_EQ(told.Log(), c.log) << gateway.EndReason();
      std::lock_guard<std::mutex> lock(told.mutex);
      ASSERT_FALSE(told.threads.empty());
      for (DWORD id : told.threads) EXPECT_EQ(id, c.withLoop ? GetCurrentThreadId() : told.threads.front());
    }
    EXPECT_TRUE(inTime) << "no spell went out with its pieces close enough";
  }
}

TEST_F(ComPortLine, NoSilenceAfterClose) {
  Win32ComPort gateway(nullptr);
  Told told;
  gateway.OnRxChar = [&](int count) { told.Record(gateway.Read(count)); };
  gateway.OnSilence = [&] { told.Record("|"); };
  gateway.SilenceMs = 40;
  gateway.Port = nameA;
  gateway.Open();
  Win32ComPort master(nullptr);
  master.Port = nameB;
  master.Open();
  master.Write("x");
  ASSERT_TRUE(PollFor([&] { return told.Holds(1, 0); }));
  gateway.Close();
  const std::string closed = told.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(told.Log(), closed);
  master.Close();
}

// Like a failing receive handler: the notifications end and the port is taken for failed.
TEST_F(ComPortLine, FailingSilenceHandlerMarksThePortFailed) {
  Win32ComPort gateway(nullptr);
  gateway.OnRxChar = [&](int count) { gateway.Read(count); };
  gateway.OnSilence = [] { throw std::runtime_error("no frame"); };
  gateway.SilenceMs = 30;
  gateway.Port = nameA;
  gateway.Open();
  Win32ComPort master(nullptr);
  master.Port = nameB;
  master.Open();
  master.Write("x");
  EXPECT_TRUE(PollFor([&] { return gateway.Failed(); }));
  EXPECT_FALSE(gateway.Receiving());
  EXPECT_NE(gateway.EndReason().find("silence handler: no frame"), std::string::npos) << gateway.EndReason();
  gateway.Close();
  master.Close();
}

}  // namespace
