#pragma once
// Generated master traffic through the request path, and the property it must keep.
//
// A master sends requests of every function code whose length the code states, to routable
// addresses, with data that often holds a whole valid frame of its own. Each frame is cut
// into pieces at random, often right after such an inner frame, with gaps between them that
// are often longer than the quiet time (a USB adapter on a busy host, a master that pauses:
// up to 100 ms); between frames the line stays quiet for a random time, on a simulated clock:
// a gap at least RtuSilenceMs long is a silence. Optional noise bursts (bytes that are never a
// routable address, so that they never hold a frame of their own) fall between frames. The
// property, with no assumption on the pauses:
//   - nothing is forwarded that the master did not send: every forwarded frame is one of
//     the master's, whole, each at most once and in the order sent;
//   - on a line without noise every frame is forwarded;
//   - a frame is lost only where a noise burst came after the last frame forwarded before it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "service/gateway_reset.h"
#include "tables/arrays_vars.h"

namespace master_traffic {

// Where the choices come from: a number below `bound` (at least 1).
using Choose = std::function<uint32_t(uint32_t bound)>;

struct Options {
  int frames = 1000;        // master frames to send
  bool noise = false;       // noise bursts between frames
  bool quietAfterEach = false;  // the line always goes quiet after a frame
  int baudRate = 19200;
};

struct Figures {
  long frames = 0;       // master frames sent
  long pieces = 0;       // receive notifications they arrived in
  long innerFrames = 0;  // master frames whose data held a valid frame
  long innerCuts = 0;    // pieces that ended right after such an inner frame
  long silences = 0;
  long bursts = 0;       // noise bursts
  long forwarded = 0;
  long lost = 0;         // master frames not forwarded, all after noise
  long mostLostPerBurst = 0;
  long longPauses = 0;   // pauses inside a frame longer than the quiet time
  std::string failure;   // empty while the property holds
};

// The served addresses; each entry's unit identifier is its serial address.
inline const std::vector<int>& Routed() {
  static const std::vector<int> addresses = {1, 2, 17, 247};
  return addresses;
}

// Sets up the tables: entries 1.. serve the routed addresses on loopback, the default
// device is off, so that every other address goes nowhere.
inline void Configure() {
  ResetGateway();
  SeedTransIds(0);
  int entry = 1;
  for (int address : Routed()) {
    Devs[entry].IP = "127.0.0.1";
    Devs[entry].Port = 502;
    Devs[entry].AddrCom = address;
    Devs[entry].AddrTcp = address;
    ++entry;
  }
  Devs[0].IP.clear();
  BuildRoutes();
  ResetRtuBuffer();
}

// Takes every request the moment it is placed in a served slot, so that none is replaced
// unseen. What lands in an unserved slot never reaches a device.
class Collector : public RequestListener {
 public:
  void RequestPlaced() override {
    for (int entry = 1; entry <= static_cast<int>(Routed().size()); ++entry) {
      const Bytes request = Socket_DEV[entry].Request.Take();
      if (request.size() > 6) forwarded.push_back(request.substr(6));
    }
  }
  std::vector<Bytes> forwarded;  // address and PDU, as the device gets them
};

inline Bytes Sealed(const Bytes& body) { return body + CRC16(body); }

class Generator {
 public:
  Generator(Choose choose, const Options& options) : choose_(std::move(choose)), options_(options) {}

  // One master frame (with its CRC) numbered `n`; where an inner frame ends in it, or 0. Its
  // fields are those of a request: quantities in range, byte counts that fit them.
  Bytes Frame(uint32_t n, size_t& innerEnd) {
    innerEnd = 0;
    static const uint8_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43};
    const uint8_t code = kCodes[choose_(sizeof kCodes)];
    Bytes body{static_cast<char>(Address()), static_cast<char>(code)};
    // the frame's number in its first field keeps frames apart
    const char hi = static_cast<char>((n >> 8) & 0xFF), lo = static_cast<char>(n & 0xFF);
    auto add = [&body](std::initializer_list<char> bytes) { body.append(bytes.begin(), bytes.end()); };
    auto word = [&add](unsigned w) { add({static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)}); };
    size_t dataAt = 0, room = 0;
    switch (code) {
      case 1: case 2:
        add({hi, lo});
        word(1 + choose_(2000));
        break;
      case 3: case 4:
        add({hi, lo});
        word(1 + choose_(125));
        break;
      case 5:
        add({hi, lo});
        word(choose_(2) ? 0xFF00 : 0);
        break;
      case 7: case 11: case 12: case 17:
        break;  // address and code alone
      case 8:
        // a diagnostic sub-function other than 0, whose data is always two bytes
        word(1 + choose_(20));
        add({hi, lo});
        break;
      case 22:
        add({hi, lo});
        Random(body, 4);
        break;
      case 24:
        add({hi, lo});
        break;
      case 43:
        add({0x0E, static_cast<char>(1 + choose_(4)), lo});
        break;
      case 15: {
        add({hi, lo});
        room = 1 + choose_(246);
        word(static_cast<unsigned>(room * 8 - choose_(8)));
        body.push_back(static_cast<char>(room));
        dataAt = body.size();
        Random(body, room);
        break;
      }
      case 16: {
        add({hi, lo});
        const unsigned q = 1 + choose_(123);
        word(q);
        room = 2 * q;
        body.push_back(static_cast<char>(room));
        dataAt = body.size();
        Random(body, room);
        break;
      }
      case 20: case 21:
        room = 6 + choose_(245);  // after the reference type: a count of 7 to 251
        body.push_back(static_cast<char>(room + 1));
        body.push_back(0x06);
        dataAt = body.size();
        Random(body, room);
        break;
      case 23: {
        add({hi, lo});
        word(1 + choose_(125));
        Random(body, 2);
        const unsigned q = 1 + choose_(121);
        word(q);
        room = 2 * q;
        body.push_back(static_cast<char>(room));
        dataAt = body.size();
        Random(body, room);
        break;
      }
      default:
        add({hi, lo});
        Random(body, 2);
        break;
    }
    // often a whole valid frame for a served address inside the data
    if (room > 0 && choose_(2) == 0) {
      const Bytes inner = Inner();
      if (inner.size() <= room) {
        const size_t at = dataAt + choose_(static_cast<uint32_t>(room - inner.size() + 1));
        body.replace(at, inner.size(), inner);
        innerEnd = at + inner.size();
      }
    }
    return Sealed(body);
  }

  // Bytes that are never a served address.
  Bytes Noise() {
    Bytes out(1 + choose_(40), '\0');
    for (char& c : out) {
      uint8_t b;
      do b = static_cast<uint8_t>(choose_(256));
      while (std::find(Routed().begin(), Routed().end(), b) != Routed().end());
      c = static_cast<char>(b);
    }
    return out;
  }

  // Cut points of `frame` (piece ends, the last at its end), often one right after `innerEnd`.
  std::vector<size_t> Cuts(const Bytes& frame, size_t innerEnd) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < frame.size();) {
      at = std::min(frame.size(), at + 1 + choose_(choose_(4) == 0 ? 64 : 16));
      cuts.push_back(at);
    }
    if (innerEnd > 0 && choose_(2) == 0) cuts.push_back(innerEnd);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
  }

  uint32_t Choice(uint32_t bound) { return choose_(bound); }

 private:
  int Address() { return Routed()[choose_(static_cast<uint32_t>(Routed().size()))]; }
  void Random(Bytes& out, size_t count) {
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(choose_(256)));
  }
  // A short request for a served address: what a forger would hide in register data.
  Bytes Inner() {
    Bytes body{static_cast<char>(Address()), static_cast<char>(choose_(2) ? 6 : 5), 0x00,
               static_cast<char>(choose_(256)), static_cast<char>(choose_(256)), static_cast<char>(choose_(256))};
    if (choose_(4) == 0) {
      // a write of one register behind a multiple write's header
      body = Bytes{static_cast<char>(Address()), 0x10, 0x00, 0x01, 0x00, 0x01, 0x02,
                   static_cast<char>(choose_(256)), static_cast<char>(choose_(256))};
    }
    return Sealed(body);
  }

  Choose choose_;
  Options options_;
};

// Runs the traffic through RtuReceived and RtuSilence and checks the property.
inline Figures Run(const Choose& choose, const Options& options) {
  Configure();
  Collector collector;
  SetRequestListener(&collector);
  Generator gen(choose, options);
  Figures figures;
  const int silenceMs = RtuSilenceMs(options.baudRate);
  constexpr int kAllowanceMs = 16;

  struct Sent {
    Bytes body;       // address and PDU
    long burst;       // the last noise burst before it, or -1
    size_t burstAt;   // the master frames sent before that burst
  };
  std::vector<Sent> sent;
  long lastBurst = -1;
  size_t lastBurstAt = 0;
  // a gap on the line: a silence when it is long enough
  auto gap = [&](int ms) {
    if (ms < silenceMs) return;
    ++figures.silences;
    RtuSilence();
  };
  auto between = [&] {
    if (options.quietAfterEach || gen.Choice(3) != 0)
      gap(silenceMs + static_cast<int>(gen.Choice(200)));
    else
      gap(static_cast<int>(gen.Choice(kAllowanceMs)));
  };

  for (int n = 0; n < options.frames; ++n) {
    if (options.noise && gen.Choice(4) == 0) {
      ++figures.bursts;
      lastBurst = figures.bursts - 1;
      lastBurstAt = sent.size();
      const Bytes noise = gen.Noise();
      for (size_t at = 0; at < noise.size();) {
        const size_t piece = 1 + gen.Choice(16);
        RtuReceived(noise.substr(at, piece));
        at += piece;
        ++figures.pieces;
        if (at < noise.size()) gap(static_cast<int>(gen.Choice(kAllowanceMs)));
      }
      // the master's frame may follow the noise at once, or after a quiet line
      if (gen.Choice(2) == 0) gap(silenceMs + static_cast<int>(gen.Choice(50)));
    }
    size_t innerEnd = 0;
    const Bytes frame = gen.Frame(static_cast<uint32_t>(n), innerEnd);
    if (innerEnd > 0) ++figures.innerFrames;
    sent.push_back({frame.substr(0, frame.size() - 2), lastBurst, lastBurstAt});
    size_t from = 0;
    for (size_t cut : gen.Cuts(frame, innerEnd)) {
      if (cut == innerEnd) ++figures.innerCuts;
      RtuReceived(frame.substr(from, cut - from));
      ++figures.pieces;
      from = cut;
      if (from >= frame.size()) continue;
      // inside the frame: often a pause longer than the quiet time, up to 100 ms
      const int pause = static_cast<int>(gen.Choice(3) == 0 ? gen.Choice(101) : gen.Choice(kAllowanceMs));
      if (pause >= silenceMs) ++figures.longPauses;
      gap(pause);
    }
    ++figures.frames;
    between();
  }
  gap(silenceMs);
  SetRequestListener(nullptr);

  // forwarded frames against the master's, in order: each matches a later frame than the last
  std::ostringstream why;
  std::vector<bool> forwarded(sent.size(), false);
  size_t next = 0;
  for (const Bytes& f : collector.forwarded) {
    size_t i = next;
    while (i < sent.size() && sent[i].body != f) ++i;
    if (i == sent.size()) {
      why << "forwarded a frame the master did not send (or not in order): " << f.size() << " bytes after master frame "
          << next;
      for (size_t k = 0; k < sent.size(); ++k)
        if (sent[k].body == f) why << "; it is master frame " << k;
      if (std::getenv("TRAFFIC_DEBUG")) {
        auto hex = [](const Bytes& b) { std::ostringstream o; for (unsigned char c : b) o << std::hex << (c >> 4) << (c & 15) << ' '; return o.str(); };
        why << "\nforwarded " << hex(f);
        for (size_t k = next >= 3 ? next - 3 : 0; k < std::min(sent.size(), next + 3); ++k)
          why << "\nsent " << k << (sent[k].burst >= 0 ? " after burst " + std::to_string(sent[k].burst) + " " : " ") << hex(sent[k].body);
      }
      figures.failure = why.str();
      return figures;
    }
    forwarded[i] = true;
    next = i + 1;
  }
  figures.forwarded = static_cast<long>(collector.forwarded.size());
  std::vector<long> lostInBurst(static_cast<size_t>(figures.bursts), 0);
  long lastForwarded = -1;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (forwarded[i]) {
      lastForwarded = static_cast<long>(i);
      continue;
    }
    // a burst must have come after the last frame forwarded before this one
    if (sent[i].burst < 0 || static_cast<long>(sent[i].burstAt) <= lastForwarded) {
      why << "lost master frame " << i << " (" << sent[i].body.size() + 2
          << " bytes) with no noise since the frame forwarded before it";
      figures.failure = why.str();
      return figures;
    }
    ++figures.lost;
    const long most = ++lostInBurst[static_cast<size_t>(sent[i].burst)];
    figures.mostLostPerBurst = std::max(figures.mostLostPerBurst, most);
  }
  return figures;
}

}  // namespace master_traffic
