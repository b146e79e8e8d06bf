// mbmaster: a Modbus RTU master on a serial device, for driving the gateway from its serial side
// (a real port or a pseudo-terminal) and measuring what comes back.

#include <modbus/modbus.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Command-line settings.
struct Options {
  std::string device;
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  std::vector<int> slaves;  // one address, or the --rotate list polled in turn
  int function = 3;
  int address = 0;
  int count = -1;  // -1: one item, or as many as there are values for the multiple writes
  // Range -32768 to 65535, so a register can be given signed or unsigned; the cast to 16 bits in
  // Transact sends -1 as 65535.
  std::vector<int> values;
  long polls = 1;  // 0 polls until a signal
  int interval_ms = 1000;
  int timeout_ms = 1000;
  int byte_timeout_ms = 100;
  long expect_base = -1;  // -1 checks nothing
  bool quiet = false;
  bool summary = false;
};

// How one transaction ended.
enum class Outcome {
  ok,       // a valid reply, with the expected values when they are checked
  wrong,    // a valid reply with values other than the expected ones
  timeout,  // no complete reply within the timeouts
  error,    // an exception reply or any other failure
};

// The handler does nothing but store to this atomic, because very few calls are permitted inside a
// signal handler; main reads it between transactions and while sleeping.
std::atomic<bool> stop_requested{false};

// Sets the flag that the polling loop watches.
void OnSignal(int) { stop_requested = true; }

// Prints the usage text to the given stream.
void Usage(FILE* to) {
  std::fputs(
      "usage: mbmaster --device PATH (--slave ID | --rotate ID,ID,...) [options]\n"
      "  --device PATH        serial device, e.g. /dev/ttyUSB0 or /dev/pts/3\n"
      "  --baud N             default 9600; --parity N|E|O (default N); --stop-bits 1|2 (default 1)\n"
      "  --slave ID           slave address 0..247\n"
      "  --rotate A,B,...     poll these slave addresses in turn, one per transaction\n"
      "  --function F         3 4 1 2 (reads) or 6 16 5 15 (writes); default 3\n"
      "  --address A          first register or bit, 0-based; default 0\n"
      "  --count C            registers or bits to read (default 1); for 15 and 16 the count\n"
      "                       of items written, the values being repeated to fill it\n"
      "  --value V...         values to write: several arguments and/or comma lists, 0x.. allowed\n"
      "  --polls N            transactions to make; 0 runs until SIGINT/SIGTERM (default 1)\n"
      "  --interval MS        from the start of one transaction to the next (default 1000)\n"
      "  --timeout MS         response timeout (default 1000)\n"
      "  --byte-timeout MS    longest gap inside a reply (default 100)\n"
      "  --expect-base B      check reads against mbsim --base B: holding register i = B+i,\n"
      "                       input register i = B+5000+i (modulo 65536); mismatches count as wrong\n"
      "  --quiet              no line per transaction\n"
      "  --summary            print one summary line at the end\n"
      "exit status: 0 when every transaction was ok, 1 otherwise, 2 on a usage mistake\n",
      to);
}

// Parses an integer (decimal, or hexadecimal with 0x) within [low, high]; false when it is not.
bool ParseInt(const std::string& text, long low, long high, long& value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  // Base 0 lets the prefix pick the base: "0x10" gives 16, and a leading zero means octal, so
  // "010" gives 8.
  long v = std::strtol(text.c_str(), &end, 0);
  // The empty text needs its own test: strtol returns 0 for it with end on the terminator, which
  // would pass as a valid zero. On failure the caller's value is left untouched.
  if (errno != 0 || text.empty() || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Appends the comma-separated integers in text to out; false on a bad item.
bool ParseList(const std::string& text, long low, long high, std::vector<int>& out) {
  std::size_t start = 0;
  // The bound is inclusive so that a trailing comma is an error: for "1,2," start ends up equal to
  // the size, the last item is empty and ParseInt rejects it. Empty text fails the same way. Items
  // before a bad one have already been appended by then.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long v = 0;
    if (!ParseInt(item, low, high, v)) return false;
    out.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Reads the command line; exits with status 2 on a mistake.
Options ParseArgs(int argc, char** argv) {
  Options o;
  // Does not return, and the code below relies on that: after a failed check nothing else guards
  // the read of argv or the use of a bad value.
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "mbmaster: %s\n", what.c_str());
    Usage(stderr);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing the loop's own index, so the loop does not take the
    // value for an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + arg);
      return argv[++i];
    };
    auto number = [&](long low, long high) -> int {
      long v = 0;
      if (!ParseInt(value(), low, high, v)) fail("bad value for " + arg);
      return static_cast<int>(v);
    };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--device") {
      o.device = value();
    } else if (arg == "--baud") {
      o.baud = number(50, 4000000);
    } else if (arg == "--parity") {
      std::string p = value();
      // Only a string of exactly one of these letters passes, so an empty argument fails here and
      // p[0] below is valid.
      if (p != "N" && p != "E" && p != "O") fail("--parity must be N, E or O");
      o.parity = p[0];
    } else if (arg == "--stop-bits") {
      o.stop_bits = number(1, 2);
    } else if (arg == "--slave") {
      // Replaces the list, as --rotate does too, so when both are given the later one wins.
      o.slaves = {number(0, 247)};
    } else if (arg == "--rotate") {
      o.slaves.clear();
      if (!ParseList(value(), 0, 247, o.slaves)) fail("bad --rotate list");
    } else if (arg == "--function") {
      o.function = number(1, 16);
      // Leaves 1 to 6, 15 and 16, which are exactly the cases in Transact's switch; a new function
      // code has to be added in both places.
      if (o.function > 6 && o.function != 15 && o.function != 16) fail("unsupported --function");
    } else if (arg == "--address") {
      o.address = number(0, 65535);
    } else if (arg == "--count") {
      // 2000 is the protocol's limit for reading bits. The limits for registers are lower (125 for
      // a read), and libmodbus refuses a larger count itself, which Transact then reports as an
      // error.
      o.count = number(1, 2000);
    } else if (arg == "--value") {
      bool any = false;
      // Looks ahead without consuming, so the next option stays for the outer loop. Only a double
      // dash ends the values, which lets "-5" through as a number. Repeated --value options add to
      // the same list.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        if (!ParseList(argv[++i], -32768, 65535, o.values)) fail("bad --value");
        any = true;
      }
      if (!any) fail("missing value for --value");
    } else if (arg == "--polls") {
      // The upper bound stays below the largest 32-bit int, since number() returns an int.
      o.polls = number(0, 2000000000);
    } else if (arg == "--interval") {
      o.interval_ms = number(0, 86400000);
    } else if (arg == "--timeout") {
      o.timeout_ms = number(1, 3600000);
    } else if (arg == "--byte-timeout") {
      o.byte_timeout_ms = number(1, 3600000);
    } else if (arg == "--expect-base") {
      o.expect_base = number(0, 65535);
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--summary") {
      o.summary = true;
    } else {
      fail("unknown argument " + arg);
    }
  }
  // These checks wait until the whole line is read, so the options may come in any order.
  if (o.device.empty()) fail("--device is required");
  if (o.slaves.empty()) fail("--slave or --rotate is required");
  bool writes = o.function == 5 || o.function == 6 || o.function == 15 || o.function == 16;
  // Transact reads values[0] and takes an index modulo values.size(), so a write must not get past
  // here with an empty list.
  if (writes && o.values.empty()) fail("--function " + std::to_string(o.function) + " needs --value");
  // Three values for function 16 without --count give a count of 3; a read without it gets 1. From
  // here on count is positive.
  if (o.count < 0) o.count = (o.function == 15 || o.function == 16) ? static_cast<int>(o.values.size()) : 1;
  return o;
}

// The wall-clock time as 2024-05-01T12:34:56.789, for people reading the output.
std::string TimeStamp() {
  // One clock reading supplies both the seconds and the milliseconds, so the two parts belong to
  // the same instant.
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // Pads the milliseconds to three digits: 7 becomes "007" and 42 becomes "042".
  return std::string(text) + "." + (ms < 100 ? (ms < 10 ? "00" : "0") : "") + std::to_string(ms);
}

// The value that mbsim started with at a register, or -1 when it is not checked.
long ExpectedValue(const Options& o, int index) {
  if (o.expect_base < 0) return -1;
  // Must agree with mbsim's FillMapping, which cuts each value to 16 bits: base 65000, address 500
  // and index 50 make 65550, which wraps to 14. The result is never negative, so -1 stays free to
  // mean unchecked.
  if (o.function == 3) return (o.expect_base + o.address + index) & 0xFFFF;
  // The 5000 is the same offset FillMapping adds for input registers: base 1000, address 10, index
  // 2 gives 6012.
  if (o.function == 4) return (o.expect_base + 5000 + o.address + index) & 0xFFFF;
  return -1;
}

// Makes one transaction with the current slave; fills text with what follows the latency.
Outcome Transact(modbus_t* ctx, const Options& o, std::string& text) {
  // A read fills just one of these two vectors, and the loop at the end tells by regs being empty
  // that the reply holds bits.
  std::vector<uint16_t> regs;
  std::vector<uint8_t> bits;
  int rc = -1;
  switch (o.function) {
    case 3:
      // libmodbus writes straight into this storage, so it must have its full size before the
      // call.
      regs.resize(static_cast<std::size_t>(o.count));
      rc = modbus_read_registers(ctx, o.address, o.count, regs.data());
      break;
    case 4:
      regs.resize(static_cast<std::size_t>(o.count));
      rc = modbus_read_input_registers(ctx, o.address, o.count, regs.data());
      break;
    case 1:
      bits.resize(static_cast<std::size_t>(o.count));
      rc = modbus_read_bits(ctx, o.address, o.count, bits.data());
      break;
    case 2:
      bits.resize(static_cast<std::size_t>(o.count));
      rc = modbus_read_input_bits(ctx, o.address, o.count, bits.data());
      break;
    case 5:
      rc = modbus_write_bit(ctx, o.address, o.values[0] != 0 ? 1 : 0);
      break;
    case 6:
      rc = modbus_write_register(ctx, o.address, static_cast<uint16_t>(o.values[0]));
      break;
    case 15:
      // Repeats the values to fill the count: values 1,0 with count 5 send 1,0,1,0,1. Each bit
      // takes a whole byte here, as libmodbus expects.
      for (int i = 0; i < o.count; ++i) bits.push_back(o.values[static_cast<std::size_t>(i) % o.values.size()] != 0);
      rc = modbus_write_bits(ctx, o.address, o.count, bits.data());
      break;
    case 16:
      for (int i = 0; i < o.count; ++i)
        regs.push_back(static_cast<uint16_t>(o.values[static_cast<std::size_t>(i) % o.values.size()]));
      rc = modbus_write_registers(ctx, o.address, o.count, regs.data());
      break;
  }
  if (rc < 0) {
    // Saved at once, because the string work and library calls below may change errno.
    int err = errno;
    if (err == ETIMEDOUT) {
      text = "timeout";
      return Outcome::timeout;
    }
    // libmodbus numbers exception replies upward from MODBUS_ENOBASE, with EMBXGTAR the highest,
    // so subtracting the base gives back the code the slave sent: EMBXILADD becomes exception 2.
    // System errors lie below this range and libmodbus's own, such as a bad CRC, above it.
    if (err > MODBUS_ENOBASE && err < EMBXGTAR + 1) {
      text = "exception " + std::to_string(err - MODBUS_ENOBASE) + " " + modbus_strerror(err);
      return Outcome::error;
    }
    text = std::string("error ") + modbus_strerror(err);
    return Outcome::error;
  }
  if (o.function == 5 || o.function == 6 || o.function == 15 || o.function == 16) {
    text = "ok written " + std::to_string(o.count);
    return Outcome::ok;
  }
  bool wrong = false;
  std::string list;
  for (int i = 0; i < rc; ++i) {
    long v = regs.empty() ? bits[static_cast<std::size_t>(i)] : regs[static_cast<std::size_t>(i)];
    long expected = ExpectedValue(o, i);
    // One mismatch marks the whole transaction wrong, but the loop goes on so that the line still
    // shows every value.
    if (expected >= 0 && v != expected) wrong = true;
    list += " " + std::to_string(v);
  }
  text = (wrong ? "wrong values" : "ok values") + list;
  return wrong ? Outcome::wrong : Outcome::ok;
}

// The value at fraction q of the sorted samples (nearest rank), 0 when there are none.
double Percentile(std::vector<double> samples, double q) {
  // The samples come in by value, so sorting leaves the caller's list in its order.
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // With 10 samples, 0.5 gives rank 5 and 0.95 gives 9.5, rounded up to rank 10, the largest. The
  // clamp below keeps the rank at 1 or more, so subtracting 1 cannot wrap around.
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // This only builds the context; the device is opened by modbus_connect, so the timeouts can be
  // set in between.
  modbus_t* ctx = modbus_new_rtu(o.device.c_str(), o.baud, o.parity, 8, o.stop_bits);
  if (ctx == nullptr) {
    std::fprintf(stderr, "mbmaster: %s\n", modbus_strerror(errno));
    return 1;
  }
  // libmodbus takes seconds and microseconds apart and refuses a microsecond part of a full second
  // or more: 1500 ms becomes 1 s and 500000 us.
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(o.timeout_ms / 1000),
                              static_cast<uint32_t>(o.timeout_ms % 1000) * 1000);
  modbus_set_byte_timeout(ctx, static_cast<uint32_t>(o.byte_timeout_ms / 1000),
                          static_cast<uint32_t>(o.byte_timeout_ms % 1000) * 1000);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "mbmaster: cannot open %s: %s\n", o.device.c_str(), modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }

  // Each transaction adds to exactly one of the other four counters, so they sum to transactions.
  long transactions = 0, ok = 0, timeouts = 0, errors = 0, wrong = 0;
  std::vector<double> latencies;
  auto next_start = std::chrono::steady_clock::now();
  while (!stop_requested && (o.polls == 0 || transactions < o.polls)) {
    // The running count picks the slave: with 3,7,9 the transactions go to 3, 7, 9, then 3 again.
    // A failed one is not retried, the turn simply passes on.
    int slave = o.slaves[static_cast<std::size_t>(transactions) % o.slaves.size()];
    modbus_set_slave(ctx, slave);
    // a late reply to an earlier request must not pass for the answer to this one
    modbus_flush(ctx);
    std::string stamp = TimeStamp();
    // Latency uses the steady clock, which adjustments of the system time do not disturb; the
    // printed stamp is wall-clock time from just before the request.
    auto start = std::chrono::steady_clock::now();
    std::string text;
    Outcome outcome = Transact(ctx, o, text);
    double latency = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++transactions;
    switch (outcome) {
      case Outcome::ok: ++ok; break;
      case Outcome::wrong: ++wrong; break;
      case Outcome::timeout: ++timeouts; break;
      case Outcome::error: ++errors; break;
    }
    // Only valid replies count towards the latency figures; a timeout would measure the configured
    // limit instead of the slave.
    if (outcome == Outcome::ok || outcome == Outcome::wrong) latencies.push_back(latency);
    if (!o.quiet) {
      std::printf("%s slave %d function %d address %d count %d latency_ms %.3f %s\n", stamp.c_str(), slave,
                  o.function, o.address, o.count, latency, text.c_str());
      // Flushed per line so that a program reading through a pipe sees each result as it happens.
      std::fflush(stdout);
    }
    // Leaves before the wait, so the last transaction is not followed by an idle interval.
    if (o.polls != 0 && transactions >= o.polls) break;
    // Counted from the previous planned start, not from now, so the time a transaction takes does
    // not add up as drift: after 30 ms of a 1000 ms interval, about 970 ms are left.
    next_start += std::chrono::milliseconds(o.interval_ms);
    // Sleeps at most 50 ms at a time so that a signal is noticed soon even in a long interval. If
    // the deadline passes between the two clock readings, the negative duration makes the sleep
    // return at once.
    while (!stop_requested && std::chrono::steady_clock::now() < next_start)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next_start - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    // after an overrun the next transaction starts at once, not in a burst of catch-ups
    next_start = std::max(next_start, std::chrono::steady_clock::now());
  }
  // A signal also leads here, so an endless run still prints its summary.
  modbus_close(ctx);
  modbus_free(ctx);

  if (o.summary) {
    // For an empty list max_element returns the end iterator, which must not be dereferenced.
    double max = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("transactions %ld ok %ld timeouts %ld errors %ld wrong %ld median_ms %.3f p95_ms %.3f max_ms %.3f\n",
                transactions, ok, timeouts, errors, wrong, Percentile(latencies, 0.5), Percentile(latencies, 0.95),
                max);
    std::fflush(stdout);
  }
  // A run stopped before its first transaction also exits with 1, since nothing was shown to work.
  return transactions > 0 && ok == transactions ? 0 : 1;
}
