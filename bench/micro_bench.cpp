// Micro benchmarks of the gateway's hot paths: the CRC, request recognition,
// reply conversion, reply reassembly, and one idle pass of the main loop with
// every entry served and nothing to do (fake serial port, fake link sockets, no pause).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "links/link_sockets.h"
#include "service/event_log.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/mb_ostrel.h"
#include "tables/arrays_vars.h"
#include "tables/ini_files.h"
#include "tests/unit/fake_link_socket.h"

namespace fs = std::filesystem;

namespace {

// A configuration with the default device and entries 1 to 247 all served, entry i
// answering serial address i with unit identifier i. Nothing in it is ever contacted.
std::string AllServedIni(const std::string& comPort) {
  std::ostringstream ini;
  ini << "[other]\nCOM-Port=" << comPort << "\nBaudRate=115200\n"
      << "IP-addres_default=127.0.0.1\nIP_Port_default=1502\nModbus_addres_TCP_default=1\n";
  for (int i = 1; i <= kLastDevice; ++i)
    ini << "[Dev" << i << "]\nAddr_Modbus_COM_Port=" << i << "\nModbus_addres_TCP_DEV=" << i
        << "\nIP-addres=127.0.0.1\nTCP-Port=" << (1502 + i) << "\n";
  return ini.str();
}

// Bytes with the Modbus CRC appended.
Bytes Sealed(const Bytes& body) { return body + CRC16(body); }

// The same CRC computed bit by bit, eight shifts a byte, as the gateway once did; kept here
// to show what the table-driven CRC16 saves.
Bytes CRC16BitByBit(const Bytes& data) {
  uint16_t crc = 0xFFFF;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return Bytes{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

Bytes RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

void BM_CRC16(benchmark::State& state) {
  const Bytes data = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  // the two forms must agree before a figure means anything
  for (unsigned seed = 0; seed < 200; ++seed) {
    const Bytes sample = RandomBytes(seed % 300, seed);
    if (CRC16BitByBit(sample) != CRC16(sample)) {
      state.SkipWithError("CRC16 differs from the bit-by-bit CRC");
      return;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(CRC16(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC16)->Arg(8)->Arg(256);

void BM_CRC16_BitByBit(benchmark::State& state) {
  const Bytes data = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(CRC16BitByBit(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC16_BitByBit)->Arg(8)->Arg(256);

// The tables as the loader leaves them for AllServedIni.
struct AllServedTables {
  AllServedTables() {
    ResetGateway();
    SeedTransIds(0);
    LoadIniText(AllServedIni("/dev/null"));
    BuildRoutes();
  }
  ~AllServedTables() { ResetGateway(); }
};

// One 8-byte read request (address, 03, start, count, CRC) arriving in `chunks` receive
// notifications, recognised and placed in its slot; the slot is emptied again after each.
// range(0): the serial address, 1 (first entry searched) or 247 (last entry searched);
// range(1): 1 or 3 chunks (3 + 3 + 2 bytes).
void BM_RtuReceived(benchmark::State& state) {
  AllServedTables tables;
  const int address = static_cast<int>(state.range(0));
  const Bytes frame = Sealed(Bytes{static_cast<char>(address), 0x03, 0x00, 0x00, 0x00, 0x0A});
  std::vector<Bytes> parts;
  if (state.range(1) == 1) {
    parts = {frame};
  } else {
    parts = {frame.substr(0, 3), frame.substr(3, 3), frame.substr(6)};
  }
  RtuReceived(frame);
  if (Socket_DEV[address].Request.Empty()) {
    state.SkipWithError("the request was not placed");
    return;
  }
  Socket_DEV[address].Request.Clear();
  for (auto _ : state) {
    for (const Bytes& part : parts) RtuReceived(part);
    Socket_DEV[address].Request.Clear();
  }
  state.SetLabel("address " + std::to_string(address) + ", " + std::to_string(parts.size()) + " chunk(s)");
}
BENCHMARK(BM_RtuReceived)->Args({1, 1})->Args({1, 3})->Args({247, 1})->Args({247, 3});

// A flood of random bytes on the serial line, in notifications of range(0) bytes, with
// every address routed to a served entry. With range(1) 0 the line never goes quiet, so the
// bytes behind a failed frame are only gathered; with 1 each notification is followed by a
// silence, and the search for a frame behind other bytes runs every time (the dearest case).
// The rare random frame that passes its CRC is placed and its slot emptied again, so that
// the figure stays one of recognition alone.
void BM_RtuReceivedFlood(benchmark::State& state) {
  AllServedTables tables;
  const size_t piece = static_cast<size_t>(state.range(0));
  const bool quiet = state.range(1) != 0;
  const Bytes noise = RandomBytes(1 << 16, 7);
  std::vector<Bytes> pieces;
  for (size_t at = 0; at + piece <= noise.size(); at += piece) pieces.push_back(noise.substr(at, piece));
  size_t next = 0;
  int64_t placed = 0;
  for (auto _ : state) {
    RtuReceived(pieces[next]);
    if (quiet) RtuSilence();
    if (++next == pieces.size()) next = 0;
    if (next % 256 == 0) {
      state.PauseTiming();
      for (int i = 0; i <= kLastDevice; ++i)
        if (!Socket_DEV[i].Request.Empty()) {
          Socket_DEV[i].Request.Clear();
          ++placed;
        }
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(std::to_string(piece) + "-byte notifications" + (quiet ? ", each followed by a silence, " : ", ") +
                 std::to_string(placed) + " placed");
}
BENCHMARK(BM_RtuReceivedFlood)->ArgsProduct({{1, 14, 64}, {0, 1}});

// A device's reply to a read of 10 holding registers: 6-byte header, unit, 03, 20, 20 bytes.
Bytes TcpReply(uint8_t transId, uint8_t unit) {
  Bytes reply{0x00, static_cast<char>(transId), 0x00, 0x00, 0x00, 23, static_cast<char>(unit), 0x03, 20};
  for (int i = 0; i < 10; ++i) {
    reply.push_back(static_cast<char>(0x03));
    reply.push_back(static_cast<char>(0xE8 + i));
  }
  return reply;
}

// The reply of entry 5 accepted and turned into the RTU frame for the serial line.
void BM_MakeRtuFrame(benchmark::State& state) {
  AllServedTables tables;
  Devs[5].TransId = 77;
  const Bytes reply = TcpReply(77, 5);
  if (MakeRtuFrame(5, reply).size() != 25) {
    state.SkipWithError("the reply was not accepted");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(MakeRtuFrame(5, reply));
}
BENCHMARK(BM_MakeRtuFrame);

// One 29-byte reply reassembled by the read notification from `range(0)` reads
// (1, or 3: 5 + 12 + 12 bytes), ending in Reply. Includes the fake socket's queueing.
void BM_ReplyReassembly(benchmark::State& state) {
  AllServedTables tables;
  auto owned = std::make_unique<FakeSocket>();
  FakeSocket& socket = *owned;
  Socket_DEV[5].Socket = std::move(owned);
  socket.Tag = 5;
  socket.Handlers = LinkHandlers();
  socket.FireConnect();
  const Bytes reply = TcpReply(77, 5);
  std::vector<Bytes> parts;
  if (state.range(0) == 1) {
    parts = {reply};
  } else {
    parts = {reply.substr(0, 5), reply.substr(5, 12), reply.substr(17)};
  }
  for (const Bytes& part : parts) socket.FireRead(part);
  if (Socket_DEV[5].Reply != reply) {
    state.SkipWithError("the reply was not reassembled");
    return;
  }
  for (auto _ : state) {
    Socket_DEV[5].Reply.clear();
    for (const Bytes& part : parts) socket.FireRead(part);
  }
  state.SetLabel(std::to_string(parts.size()) + " read(s)");
}
BENCHMARK(BM_ReplyReassembly)->Arg(1)->Arg(3);

class NullEventLog : public EventLog {
 public:
  void Write(const std::string&, EventType, const std::string&) override {}
};

class BenchComPort : public TComPort {
 public:
  void Open() override { open = true; }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string& frame) override { return static_cast<int>(frame.size()); }
  void Close() override { open = false; }
  bool Connected() const override { return open; }
  bool open = false;
};

// Pauses take no time: each pass's pause hands control to the benchmark instead.
class PassHost : public ServiceHost {
 public:
  void SetStatus(ServiceState, uint32_t, uint32_t, uint32_t) override {}
  void Pause(int ms) override {
    if (onPause) onPause(ms);
  }
  std::function<void(int)> onPause;
};

// A directory of its own for the configuration file, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quenlith-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One pass of the real main loop (steps a to h) with all 248 entries served and nothing
// to do: no request, no reply, no notification. The pass's pause is the point where one
// iteration ends and the next begins, so each iteration is exactly one pass without it.
// range(0): 0 with no link connected, 1 with all 248 links connected (idle after traffic).
void BM_IdleMainLoopPass(benchmark::State& state) {
  const bool connected = state.range(0) != 0;
  ScratchDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::ofstream(dir.path() / "ostrel.ini") << AllServedIni("/dev/bench-fake");
  NullEventLog log;
  SetEventLog(&log);
  SetExecutableLocation(dir.path().string() + "/", "quenlith");
  ResetGateway();

  PassHost host;
  BenchComPort port;
  FakeFactory factory;
  TTolvane module(host, port, factory);
  bool started = false;
  bool stopping = false;
  int served = 0;
  host.onPause = [&](int ms) {
    if (ms != 20 || stopping) return;  // the start pause, or the pass after the stop request
    if (!started) {
      started = true;
      for (int i = 0; i <= kLastDevice; ++i) served += IsServed(i) ? 1 : 0;
      if (connected)
        for (FakeSocket* socket : factory.made) socket->FireConnect();
    }
    if (!state.KeepRunning()) {
      stopping = true;
      module.PostControl(kControlShutdown);
    }
  };
  module.Run();
  state.SetLabel(std::to_string(served) + " served, " + (connected ? "all connected" : "none connected"));
  if (served != kLastDevice + 1) state.SkipWithError("not every entry is served");

  ResetGateway();
  SetExecutableLocation("", "");
  SetEventLog(nullptr);
}
BENCHMARK(BM_IdleMainLoopPass)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
