// The serial port watched in the link sockets' wait (low-latency pacing): on a real
// pseudo-terminal with the real Asio factory, its notifications run on the thread
// that waits, and in the service module a request is sent by the pass whose wait
// received it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "platform/asio/asio_client_socket.h"
#include "platform/posix/link_wait_watcher.h"
#include "platform/posix/com_port_posix.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/posix_host.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/logs.h"
#include "service/mb_ostrel.h"
#include "tables/arrays_vars.h"
#include "unit/pty_line.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;  // bound of every wait for something that must happen
const std::string kRequest("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8);

// Polls `done` until it holds or kPatience has passed; returns its last value.
bool WaitFor(const std::function<bool()>& done) { return PollUntil(done, kPatience); }

// A pseudo-terminal pair: the port opens the slave, the test holds the master.
class Pty : public PtyLine {
 public:
  Pty() : PtyLine(kPatience) {}
};

// Notifications of a port's handler: how many bytes, on which thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::string bytes;
  void Record(const std::string& read) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    bytes += read;
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
};

class SerialInLinkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
    main = std::thread([this] { queue.Run(); });
  }
  void TearDown() override {
    SetRequestListener(nullptr);
    port.Close();
    queue.Quit();
    main.join();
    ResetGateway();
  }
  void Open(bool inLinkWait) {
    port.OnRxChar = [this](int count) {
      const std::string read = port.Read(count);
      seen.Record(read);
      RtuReceived(read);
    };
    port.Port = pty.SlavePath();
    port.NotifyInLinkWait = inLinkWait;
    port.Open();
  }
  // Waits for activity, for at most `ms`; false when the whole time passed.
  bool Wait(int ms) {
    const auto started = Clock::now();
    sockets.WaitForActivity(ms);
    return Clock::now() - started < std::chrono::milliseconds(ms);
  }

  Pty pty;
  MainQueue queue;
  std::thread main;
  AsioSocketFactory sockets;
  LinkWaitWatcher watcher{sockets};
  PosixComPort port{&queue, &watcher};
  Seen seen;
};

TEST_F(SerialInLinkWait, NotificationsRunInTheWaitAndAPlacedRequestEndsIt) {
  Devs[3].AddrCom = 1;
  Devs[3].AddrTcp = 17;
  RequestWaker waker(sockets);
  SetRequestListener(&waker);
  Open(true);

  // the first piece is handled in a wait on this thread; the frame is not complete yet
  pty.Send(kRequest.substr(0, 3));
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    return seen.Size() >= 1;
  }));
  EXPECT_TRUE(Socket_DEV[3].Request.Empty());

  // the rest completes it: the wait ends with the request placed
  pty.Send(kRequest.substr(3));
  bool ended = false;
  ASSERT_TRUE(WaitFor([&] {
    ended = Wait(30000);
    return !Socket_DEV[3].Request.Empty();
  }));
  EXPECT_TRUE(ended) << "the placed request did not end the wait";
  EXPECT_EQ(Socket_DEV[3].Request.Peek().substr(6), std::string("\x11\x03\x00\x00\x00\x0A", 6));
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.bytes, kRequest);
  for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(SerialInLinkWait, WithoutTheSettingOrAWatcherTheMainThreadNotifies) {
  for (bool withWatcher : {true, false}) {
    SCOPED_TRACE(withWatcher);
    PosixComPort other(&queue, withWatcher ? &watcher : nullptr);
    Seen here;
    other.OnRxChar = [&](int count) { here.Record(other.Read(count)); };
    other.Port = pty.SlavePath();
    other.NotifyInLinkWait = !withWatcher;  // each alone is not enough
    other.Open();
    pty.Send("ab");
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(here.mutex);
      return here.bytes == "ab";
    }));
    std::lock_guard<std::mutex> lock(here.mutex);
    for (auto id : here.threads) EXPECT_EQ(id, main.get_id());
  }
}

TEST_F(SerialInLinkWait, CloseEndsTheWatchAndTheDeviceOpensAgain) {
  Open(true);
  EXPECT_TRUE(port.Receiving());
  port.Close();
  EXPECT_FALSE(port.Receiving());
  EXPECT_FALSE(port.Connected());
  pty.Send("x");
  sockets.WaitForActivity(50);
  sockets.DeliverPending(nullptr);
  EXPECT_EQ(seen.Size(), 0u);

  // watched again after reopening, the byte left on the line included once more arrives
  Open(true);
  pty.Send("y");
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.bytes.find('y') != std::string::npos;
  }));
}

TEST_F(SerialInLinkWait, FarEndClosedOrFailingHandlerEndsTheWatchAsAFailedPort) {
  Open(true);
  pty.Send("1");
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    return seen.Size() == 1;
  }));
  pty.CloseMaster();
  // the loss ends the wait, so that the waiting thread takes the failed port in hand at once
  bool ended = false;
  ASSERT_TRUE(WaitFor([&] {
    ended = Wait(30000);
    return !port.Receiving();
  }));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(port.Failed());
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_TRUE(port.Connected());  // open until it is closed
  EXPECT_NO_THROW(port.Close());

  Pty line;
  PosixComPort failing(&queue, &watcher);
  int calls = 0;
  failing.OnRxChar = [&](int) {
    ++calls;
    throw std::runtime_error("the device failed");
  };
  failing.Port = line.SlavePath();
  failing.NotifyInLinkWait = true;
  failing.Open();
  line.Send("a");
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    return !failing.Receiving();
  }));
  EXPECT_TRUE(failing.Failed());
  line.Send("b");
  sockets.WaitForActivity(50);
  EXPECT_EQ(calls, 1);
  std::string left;  // the bytes stay on the line
  EXPECT_TRUE(WaitFor([&] {
    left += failing.Read(10);
    return left == "ab";
  })) << left;
}

// ---------------------------------------------------------------- the silence in the wait

constexpr int kPieceGapMs = 5;

// The fixture's port telling in a log, on this thread, the bytes its receive notifications
// read and '|' for each silence.
class SilenceInLinkWait : public SerialInLinkWait {
 protected:
  void OpenTelling(int silenceMs) {
    port.OnRxChar = [this](int count) { log += port.Read(count); };
    port.OnSilence = [this] {
      log += '|';
      if (std::this_thread::get_id() != waiting) ++elsewhere;
    };
    port.SilenceMs = silenceMs;
    port.Port = pty.SlavePath();
    port.NotifyInLinkWait = true;
    port.Open();
  }
  // Writes `pieces` into the line, waiting for activity kPieceGapMs between them; false when
  // a write ended more than half of `silenceMs` after the one before it began, as a busy
  // machine may make them, so that a silence between them is no fault of the watch's.
  bool SendSpell(const std::vector<std::string>& pieces, int silenceMs) {
    bool inTime = true;
    auto began = Clock::now();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) sockets.WaitForActivity(kPieceGapMs);
      const auto before = Clock::now();
      pty.Send(pieces[i]);
      inTime = inTime && (i == 0 || Clock::now() - began < std::chrono::milliseconds(silenceMs) / 2);
      began = before;
    }
    return inTime;
  }

  std::string log;
  const std::thread::id waiting = std::this_thread::get_id();
  int elsewhere = 0;  // silences told on another thread than the waiting one
};

TEST_F(SilenceInLinkWait, SilenceEndsTheWaitOnceAfterTheLastPieceOfEachSpell) {
  const std::vector<std::string> spells[] = {{"ab", "cd", "ef", "gh"}, {"ij", "kl"}};
  for (int silenceMs : {40, 0}) {
    SCOPED_TRACE(silenceMs);
    const int quietMs = 3 * 40;
    // a spell whose pieces a busy machine sent too far apart is sent again, a bounded number of times
    bool inTime = false;
    for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
      port.Close();
      log.clear();
      OpenTelling(silenceMs);
      inTime = true;
      for (const auto& pieces : spells) {
        inTime = SendSpell(pieces, silenceMs > 0 ? silenceMs : 40) && inTime;
        if (silenceMs > 0) {
          // the silence ends the wait, as a request it placed must go out in this pass
          EXPECT_TRUE(Wait(10000));
          EXPECT_EQ(log.back(), '|') << log;
        }
        // quiet for longer than the silence time: no second silence ends the wait
        EXPECT_FALSE(Wait(quietMs)) << log;
      }
      if (!inTime) continue;
      EXPECT_EQ(log, silenceMs > 0 ? "abcdefgh|ijkl|" : "abcdefghijkl");
      EXPECT_EQ(elsewhere, 0);
    }
    EXPECT_TRUE(inTime) << "no spell went out with its pieces close enough";
  }
}

TEST_F(SilenceInLinkWait, NoSilenceAfterCloseAndTheTimerIsClosedWithThePort) {
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  OpenTelling(40);
  pty.Send("x");
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    return !log.empty();
  }));
  port.Close();
  EXPECT_EQ(descriptors(), before);
  EXPECT_FALSE(Wait(120));
  EXPECT_EQ(log.find('|'), std::string::npos) << log;
}

// Like a failing receive handler: the watch ends, the port is taken for failed, and the
// wait ends so that the waiting thread takes it in hand at once.
TEST_F(SilenceInLinkWait, FailingSilenceHandlerMarksThePortFailed) {
  OpenTelling(30);
  port.OnSilence = [] { throw std::runtime_error("no frame"); };
  pty.Send("x");
  ASSERT_TRUE(WaitFor([&] {
    sockets.WaitForActivity(5);
    return !log.empty();
  }));
  EXPECT_TRUE(Wait(10000));
  EXPECT_TRUE(port.Failed());
  EXPECT_FALSE(port.Receiving());
}

// The watch is told of input only when something arrives, so each look reads until the
// descriptor has nothing left; input that keeps it full is read a bounded amount per look,
// and the rest, with nothing new arriving, in the looks that follow. A pipe holds more
// than a terminal's line discipline does, which makes the bound show.
TEST(LinkWaitWatch, ArrivedInputIsReadToTheEndAndABoundedAmountPerLook) {
  struct Recorder final : WatchedInput {
    std::string bytes;
    std::vector<std::size_t> perLook{0};
    bool lost = false;
    void Piece(std::string_view piece) override {
      bytes.append(piece);
      perLook.back() += piece.size();
    }
    void Silence() override {}
    void Lost() override { lost = true; }
  };
  struct Case {
    std::size_t size;
    bool moreThanOneLook;
  };
  for (const Case c : {Case{700, false}, Case{20000, true}}) {
    SCOPED_TRACE(c.size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    AsioSocketFactory sockets;
    LinkWaitWatcher watcher(sockets);
    Recorder input;
    watcher.Start(fds[0], input, 0);
    std::string sent(c.size, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // looks at the wait's descriptor set, one at a time
    ReadySet& set = sockets.Readiness();
    for (int look = 0; look < 40 && input.bytes.size() < sent.size(); ++look) {
      set.Wait(250);
      input.perLook.push_back(0);
    }
    EXPECT_EQ(input.bytes, sent);
    EXPECT_FALSE(input.lost);
    EXPECT_LE(input.perLook.front(), 16u * 512u);
    EXPECT_EQ(input.perLook.front() < sent.size(), c.moreThanOneLook);
    // all read: a look now finds nothing and lasts its time
    const auto started = Clock::now();
    EXPECT_FALSE(set.Wait(100));
    EXPECT_GE(Clock::now() - started, 90ms);
    EXPECT_EQ(input.bytes.size(), sent.size());
    // the far end closing is told, and ends the watch
    ::close(fds[1]);
    set.Wait(1000);
    EXPECT_TRUE(input.lost);
    watcher.Stop();
    ::close(fds[0]);
  }
}

// ---------------------------------------------------------------- in the service module

// The real factory, counting the paced waits and watching the slots at each delivery.
class CountingFactory : public AsioSocketFactory {
 public:
  void WaitForActivity(int maxMs) override {
    serviceThread = std::this_thread::get_id();
    ++waits;
    inWait = true;
    AsioSocketFactory::WaitForActivity(maxMs);
    inWait = false;
  }
  void DeliverPending(const std::function<void(const std::exception&)>& unhandled) override {
    if (onDeliver) onDeliver();
    AsioSocketFactory::DeliverPending(unhandled);
  }
  // written and read on the service thread only, apart from the thread id read after the run
  std::thread::id serviceThread;
  int waits = 0;
  bool inWait = false;
  std::function<void()> onDeliver;
};

// A Modbus TCP device on loopback that answers every read of ten registers.
class Device {
 public:
  Device() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Device() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void Serve() {
    int peer = -1;
    std::string in;
    while (!stop_) {
      pollfd p{peer >= 0 ? peer : listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if (peer < 0) {
        peer = ::accept(listener_, nullptr, nullptr);
        continue;
      }
      char buffer[256];
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      while (in.size() >= 12) {
        // a read of ten registers, all zero, under the request's transaction identifier
        std::string reply = in.substr(0, 4) + std::string("\x00\x17", 2) + in.substr(6, 2) + std::string(1, '\x14') +
                            std::string(20, '\0');
        in.erase(0, 12);
        ++requests_;
        if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      }
    }
    if (peer >= 0) ::close(peer);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(LowLatencyModule, SerialNotificationRunsOnTheServiceThreadAndItsRequestGoesOutInThatPass) {
  ResetGateway();
  SeedTransIds(0);
  const fs::path dir = fs::temp_directory_path() / ("quenlith-inwait-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SetExecutableLocation(dir.string(), "quenlith");
  Pty pty;
  Device device;
  std::ofstream(dir / "ostrel.ini") << "[other]\nCOM-Port=" << pty.SlavePath()
                                    << "\nIP-addres_default=\nLow_Latency=1\n"
                                    << "[Dev1]\nAddr_Modbus_COM_Port=1\nModbus_addres_TCP_DEV=1\n"
                                    << "IP-addres=127.0.0.1\nTCP-Port=" << device.Port() << "\n";

  MainQueue queue;
  std::thread mainThread([&] { queue.Run(); });
  CountingFactory sockets;
  LinkWaitWatcher watcher(sockets);
  PosixComPort port(&queue, &watcher);
  SystemdServiceHost host;
  {
    TTolvane module(host, port, sockets);
    // each placement of slot 1's request: the wait it came in (-1: outside a wait), and
    // whether the request had gone, sent, when that pass delivered its notifications
    struct Placement {
      int wait = -1;
      bool goneAtDelivery = false;
      bool delivered = false;
    };
    std::vector<std::thread::id> threads;
    std::vector<Placement> placements;
    const auto handler = port.OnRxChar;
    port.OnRxChar = [&](int count) {
      threads.push_back(std::this_thread::get_id());
      const bool before = Socket_DEV[1].Request.Empty();
      handler(count);
      if (before && !Socket_DEV[1].Request.Empty()) placements.push_back({sockets.inWait ? sockets.waits : -1});
    };
    sockets.onDeliver = [&] {
      if (placements.empty() || placements.back().delivered || placements.back().wait != sockets.waits) return;
      placements.back().delivered = true;
      placements.back().goneAtDelivery = Socket_DEV[1].Request.Empty();
    };
    std::thread service([&] { module.Run(); });
    // until the port is open with its line settings, the pseudo-terminal would echo
    EXPECT_TRUE(WaitFor([&] { return port.Connected(); }));

    // the first read opens the link; the later ones find it open. A request may come in
    // just outside a wait, so a few are read until one has come in a wait.
    const std::size_t replySize = 5 + 20;
    int rounds = 0;
    auto inWaitAfterFirst = [&] {
      for (std::size_t i = 1; i < placements.size(); ++i)
        if (placements[i].wait > 0) return true;
      return false;
    };
    while (rounds < 10 && (rounds < 2 || !inWaitAfterFirst())) {
      ++rounds;
      SCOPED_TRACE(rounds);
      pty.Send(kRequest);
      const std::string reply = pty.Receive(replySize);
      EXPECT_EQ(reply.size(), replySize);
      EXPECT_EQ(device.Requests(), rounds);
      if (reply.size() != replySize) break;
    }
    module.PostControl(kControlStop);
    service.join();

    ASSERT_EQ(placements.size(), static_cast<std::size_t>(rounds));
    for (auto id : threads) EXPECT_EQ(id, sockets.serviceThread);
    EXPECT_NE(sockets.serviceThread, mainThread.get_id());
    ASSERT_TRUE(inWaitAfterFirst());
    for (std::size_t i = 1; i < placements.size(); ++i) {
      if (placements[i].wait <= 0) continue;
      EXPECT_TRUE(placements[i].delivered) << i;
      EXPECT_TRUE(placements[i].goneAtDelivery) << "request " << i << " was not sent in the pass whose wait it ended";
    }
  }
  queue.Quit();
  mainThread.join();
  SetExecutableLocation("", "");
  SetRequestListener(nullptr);
  ResetGateway();
  fs::remove_all(dir);
}

}  // namespace
