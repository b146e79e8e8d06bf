#include "frames/rtu_assembly.h"

#include <algorithm>
#include <array>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_reply.h"
#include "service/hot_path.h"

namespace {

constexpr uint16_t kCrcStart = 0xFFFF;
constexpr size_t kShortestFrame = 4;  // address, code, CRC
constexpr uint8_t kExceptionBit = 0x80;
constexpr uint8_t kLastSlaveAddress = 247;

// Request lengths, address to CRC, that the function code fixes.
constexpr size_t kSerialOnlyLength = 4;       // 7, 11, 12, 17: address, code, CRC
constexpr size_t kReadOrWriteOneLength = 8;   // 1 to 6 and 8: address, code, 4 bytes, CRC
constexpr size_t kMaskWriteLength = 10;       // 22
constexpr size_t kReadFifoLength = 6;         // 24
constexpr size_t kDeviceIdLength = 7;         // 43 with MEI type 14
constexpr uint8_t kReadDeviceIdMei = 0x0E;
// What the fields of a request may hold.
constexpr unsigned kMostBits = 2000;          // 1, 2
constexpr unsigned kMostRegisters = 125;      // 3, 4, and the read of 23
constexpr unsigned kMostCoilsWritten = 1968;  // 15
constexpr unsigned kMostRegistersWritten = 123;  // 16
constexpr unsigned kMostReadWriteWritten = 121;  // the write of 23
constexpr unsigned kCoilOn = 0xFF00;
constexpr unsigned kMostSubFunction = 0xFF;   // 8: the defined sub-functions
constexpr uint8_t kFileReferenceType = 6;     // 20, 21
constexpr unsigned kShortestFileCount = 7;    // one sub-request
constexpr unsigned kLongestFileCount = 251;   // a 256-byte frame
constexpr unsigned kLastDeviceIdCode = 4;     // 43/14: read device id codes 1 to 4

std::array<bool, 256> routable{};

uint8_t At(const Bytes& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }
unsigned Word(const Bytes& bytes, size_t i) { return (static_cast<unsigned>(At(bytes, i)) << 8) | At(bytes, i + 1); }
bool CrcHolds(const Bytes& bytes, size_t at, size_t length) {
  return CrcUpdate(kCrcStart, bytes.data() + at, length) == 0;
}

}  // namespace

void BuildRoutes() {
  for (int address = 0; address <= 255; ++address) {
    // the routing of RtuReceived: the first entry 1..247 with this serial address, else entry 0
    int entry = 0;
    for (int i = 1; i <= kLastDevice; ++i)
      if (Devs[i].AddrCom == address) {
        entry = i;
        break;
      }
    routable[static_cast<size_t>(address)] = IsServed(entry);
  }
}

bool Routable(uint8_t address) { return routable[address]; }

HOT_PATH RequestFit FitRequest(const Bytes& bytes, size_t at, size_t& length) {
  length = 0;
  const size_t n = at < bytes.size() ? bytes.size() - at : 0;
  if (n < 2) return RequestFit::Pending;
  auto byte = [&](size_t i) { return At(bytes, at + i); };
  auto word = [&](size_t i) { return Word(bytes, at + i); };
  auto fixed = [&](size_t l) {
    length = l;
    return RequestFit::Length;
  };
  // a quantity at offset 4 within 1..most
  auto quantity = [&](unsigned most) {
    if (n < 6) return RequestFit::Pending;
    const unsigned q = word(4);
    return q >= 1 && q <= most ? fixed(kReadOrWriteOneLength) : RequestFit::No;
  };
  switch (byte(1)) {
    case 1: case 2:
      return quantity(kMostBits);
    case 3: case 4:
      return quantity(kMostRegisters);
    case 5:
      if (n < 6) return RequestFit::Pending;
      return word(4) == 0 || word(4) == kCoilOn ? fixed(kReadOrWriteOneLength) : RequestFit::No;
    case 6:
      return fixed(kReadOrWriteOneLength);
    case 7: case 11: case 12: case 17:
      return fixed(kSerialOnlyLength);
    case 8:
      if (n < 4) return RequestFit::Pending;
      // "return query data" echoes data of any length; the other sub-functions are fixed
      if (word(2) == 0) return RequestFit::None;
      return word(2) <= kMostSubFunction ? fixed(kReadOrWriteOneLength) : RequestFit::No;
    case 15: case 16: {
      if (n < 7) return RequestFit::Pending;
      const unsigned q = word(4), count = byte(6);
      const bool coils = byte(1) == 15;
      const bool fits = coils ? q >= 1 && q <= kMostCoilsWritten && count == (q + 7) / 8
                              : q >= 1 && q <= kMostRegistersWritten && count == 2 * q;
      return fits ? fixed(9 + count) : RequestFit::No;
    }
    case 20: case 21: {
      if (n < 3) return RequestFit::Pending;
      const unsigned count = byte(2);
      if (count < kShortestFileCount || count > kLongestFileCount) return RequestFit::No;
      if (n < 4) return RequestFit::Pending;
      return byte(3) == kFileReferenceType ? fixed(5 + count) : RequestFit::No;
    }
    case 22:
      return fixed(kMaskWriteLength);
    case 23: {
      if (n < 11) return RequestFit::Pending;
      const unsigned read = word(4), written = word(8), count = byte(10);
      const bool fits = read >= 1 && read <= kMostRegisters && written >= 1 && written <= kMostReadWriteWritten &&
                        count == 2 * written;
      return fits ? fixed(13 + count) : RequestFit::No;
    }
    case 24:
      return fixed(kReadFifoLength);
    case 43:
      if (n < 3) return RequestFit::Pending;
      // encapsulated transports: only the MEI type of device identification states a length
      if (byte(2) != kReadDeviceIdMei) return RequestFit::None;
      if (n < 4) return RequestFit::Pending;
      return byte(3) >= 1 && byte(3) <= kLastDeviceIdCode ? fixed(kDeviceIdLength) : RequestFit::No;
    default:
      return RequestFit::None;
  }
}

size_t StatedLength(const Bytes& bytes, size_t at) {
  size_t length = 0;
  return FitRequest(bytes, at, length) == RequestFit::Length ? length : 0;
}

HOT_PATH void RtuAssembly::Drop(Bytes& buffer, size_t count) {
  if (count == 0) return;
  buffer.erase(0, count);
  // the arrivals of what is left, counted from its new front
  while (!arrivals_.empty() && arrivals_.front().end <= count) arrivals_.pop_front();
  for (Arrival& a : arrivals_) a.end -= count;
}

double RtuAssembly::ArrivalOf(size_t at) const {
  for (const Arrival& a : arrivals_)
    if (a.end > at) return a.at;
  return arrivals_.empty() ? 0 : arrivals_.back().at;
}

void RtuAssembly::Resync(const Bytes& buffer) {
  // emptied or filled from outside: what it holds arrived when it was last looked at
  const double last = arrivals_.empty() ? 0 : arrivals_.back().at;
  arrivals_.clear();
  if (!buffer.empty()) arrivals_.push_back({buffer.size(), last});
  anchored_ = buffer.empty();
  scan_ = 0;
  horizon_ = 0;
  exempt_ = kNoFrame;
  candidate_ = false;
  size_ = buffer.size();
}

void RtuAssembly::Clear(Bytes& buffer) {
  buffer.clear();
  foreign_.clear();
  Resync(buffer);
}

void RtuAssembly::Unanchor(size_t end) {
  anchored_ = false;
  scan_ = 1;
  horizon_ = std::max<size_t>(end, 1);
  exempt_ = kNoFrame;
  candidate_ = false;
}

bool RtuAssembly::Receiving(const Bytes& buffer) const {
  if (buffer.size() != size_ || buffer.empty()) return false;
  if (anchored_ ? Routable(At(buffer, 0)) : candidate_) return true;
  // behind a front that is no request for the gateway (noise, a frame of a code that states no
  // length): anything that may begin one, complete or not, is one arriving
  for (size_t q = 1; q < buffer.size(); ++q) {
    if (!Routable(At(buffer, q))) continue;
    size_t length = 0;
    const RequestFit fit = FitRequest(buffer, q, length);
    if (fit == RequestFit::Pending || fit == RequestFit::Length) return true;
  }
  return false;
}

HOT_PATH Bytes RtuAssembly::AtFront(Bytes& buffer, bool& again) {
  again = false;
  const size_t n = buffer.size();
  if (n == 0) return Bytes();
  size_t length = 0;
  // the answer of the slave behind the address of the last request, which the gateway does not serve
  if (!foreign_.empty() && At(buffer, 0) == At(foreign_, 0)) {
    if (n < 2) return Bytes();
    if ((At(buffer, 1) & ~kExceptionBit) == At(foreign_, 1)) {
      const char* why = nullptr;
      switch (RtuReplyAt(buffer, foreign_, length, why)) {
        case RtuReplyState::Incomplete:
          return Bytes();
        case RtuReplyState::Complete:
          Drop(buffer, length);
          foreign_.clear();
          again = true;
          return Bytes();
        case RtuReplyState::Broken:
          break;  // measured as a request
      }
    }
  }
  // 248 to 255 are no slave's address, unless the default device takes them
  const bool noAddress = At(buffer, 0) > kLastSlaveAddress && !Routable(At(buffer, 0));
  const RequestFit fit = noAddress ? RequestFit::No : FitRequest(buffer, 0, length);
  switch (fit) {
    case RequestFit::Pending:
      return Bytes();
    case RequestFit::Length: {
      if (length > kLongestRtuFrame) break;
      if (n < length) return Bytes();  // the rest is still to come, however long the line pauses
      if (!CrcHolds(buffer, 0, length)) {
        // A broken frame: its bytes go whole, and nothing is taken from inside them, except a
        // frame that begins at its second byte: the first was a stray byte in front of a
        // request (a line driver turning on, a glitch), whose address was read as a code.
        Unanchor(length);
        exempt_ = 1;
        ++broken_;
        again = true;
        return Bytes();
      }
      Bytes frame = buffer.substr(0, length);
      frameAt_ = ArrivalOf(length - 1);
      Drop(buffer, length);
      const uint8_t address = At(frame, 0);
      if (address != 0 && !Routable(address))
        foreign_ = frame;
      else
        foreign_.clear();
      return frame;
    }
    case RequestFit::None:
      // a code that states no length: the whole buffer, once it ends in its CRC
      if (n > kLongestRtuFrame) break;
      if (n >= kShortestFrame && CrcHolds(buffer, 0, n)) {
        Bytes frame = buffer;
        frameAt_ = ArrivalOf(n - 1);
        Drop(buffer, n);
        foreign_.clear();
        return frame;
      }
      return Bytes();
    case RequestFit::No:
      break;
  }
  // no frame begins here after all
  Unanchor(1);
  again = true;
  return Bytes();
}

HOT_PATH Bytes RtuAssembly::Behind(Bytes& buffer) {
  const size_t n = buffer.size();
  candidate_ = false;
  size_t q = scan_;
  for (; q < n; ++q) {
    if (!Routable(At(buffer, q))) continue;
    size_t length = 0;
    const RequestFit fit = FitRequest(buffer, q, length);
    if (fit == RequestFit::Pending) {
      candidate_ = q >= horizon_;
      break;
    }
    if (fit != RequestFit::Length || length > kLongestRtuFrame) continue;
    if (q < horizon_ && q != exempt_) {
      // inside a frame that began earlier: it cannot begin one, but its own end counts
      horizon_ = std::max(horizon_, q + length);
      continue;
    }
    if (q + length > n) {
      candidate_ = true;  // a frame that may still be arriving
      break;
    }
    if (CrcHolds(buffer, q, length)) {
      Bytes frame = buffer.substr(q, length);
      frameAt_ = ArrivalOf(q + length - 1);
      Drop(buffer, q + length);
      anchored_ = true;
      scan_ = horizon_ = 0;
      exempt_ = kNoFrame;
      foreign_.clear();
      return frame;
    }
    horizon_ = std::max(horizon_, q + length);  // broken: nothing begins inside it
    ++broken_;
  }
  // what lies before q can no longer begin a frame
  Drop(buffer, q);
  scan_ = 0;
  horizon_ = horizon_ > q ? horizon_ - q : 0;
  exempt_ = exempt_ != kNoFrame && exempt_ >= q ? exempt_ - q : kNoFrame;
  return Bytes();
}

HOT_PATH Bytes RtuAssembly::Add(Bytes& buffer, const Bytes& data, double at) {
  if (buffer.size() != size_) Resync(buffer);
  buffer += data;
  if (!data.empty()) arrivals_.push_back({buffer.size(), at});
  size_ = buffer.size();
  return Next(buffer);
}

HOT_PATH Bytes RtuAssembly::Next(Bytes& buffer) {
  if (buffer.size() != size_) Resync(buffer);
  Bytes frame;
  for (bool again = true; again && frame.empty();) {
    again = false;
    if (anchored_)
      frame = AtFront(buffer, again);
    else
      frame = Behind(buffer);
  }
  // a front no frame can be as long as: the newest bytes are kept
  if (frame.empty() && buffer.size() > kLongestRtuFrame) {
    const size_t cut = buffer.size() - kLongestRtuFrame;
    Drop(buffer, cut);
    anchored_ = false;
    scan_ = 0;
    horizon_ = horizon_ > cut ? horizon_ - cut : 0;
    exempt_ = kNoFrame;
  }
  size_ = buffer.size();
  return frame;
}

Bytes RtuAssembly::Silence(Bytes& buffer) {
  if (buffer.size() != size_) Resync(buffer);
  if (anchored_) {
    if (buffer.empty()) return Bytes();
    // what is left at the front is a frame still arriving, not ended by a pause however
    // long, unless its code states no length: such a frame ends with the quiet line, and
    // what it left is searched
    const bool reply = !foreign_.empty() && At(buffer, 0) == At(foreign_, 0) &&
                       (buffer.size() < 2 || (At(buffer, 1) & ~kExceptionBit) == At(foreign_, 1));
    size_t length = 0;
    if (reply || FitRequest(buffer, 0, length) != RequestFit::None) return Bytes();
    Unanchor(1);
  }
  Bytes frame = Behind(buffer);
  if (frame.empty() && !candidate_ && horizon_ == 0) {
    // nothing can still be arriving: the next byte begins a frame
    Clear(buffer);
    return Bytes();
  }
  size_ = buffer.size();
  return frame;
}
