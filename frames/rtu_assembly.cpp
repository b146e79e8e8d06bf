#include "frames/rtu_assembly.h"

#include <array>

#include "frames/ostrel_obmen.h"
#include "service/hot_path.h"

namespace {

constexpr size_t kShortestTested = 5;  // fewer bytes are never tested for a frame
constexpr uint16_t kCrcStart = 0xFFFF;

// Function codes whose request length is fixed.
constexpr size_t kReadOrWriteOneLength = 8;   // 1 to 6 and 8: address, code, 4 bytes, CRC
constexpr size_t kMaskWriteLength = 10;       // 22
constexpr size_t kReadFifoLength = 6;         // 24
constexpr size_t kDeviceIdLength = 7;         // 43 with MEI type 14
constexpr uint8_t kReadDeviceIdMei = 0x0E;
// Function codes whose request length follows from a byte count: the count's offset
// and the bytes around the counted ones.
struct CountedLength {
  size_t countAt;
  size_t around;
};
constexpr CountedLength kWriteMultiple{6, 9};   // 15, 16
constexpr CountedLength kFileRecord{2, 5};      // 20, 21
constexpr CountedLength kReadWriteMultiple{10, 13};  // 23

// Whether a byte can be the function code of a request whose length a count gives,
// the one kind of candidate that the search must look for at every position.
constexpr std::array<bool, 256> CountedCodes() {
  std::array<bool, 256> codes{};
  for (int code : {15, 16, 20, 21, 23}) codes[static_cast<size_t>(code)] = true;
  return codes;
}
constexpr std::array<bool, 256> kCountedCodes = CountedCodes();
// The fixed lengths, shortest first: the only other places where a candidate can begin.
constexpr std::array<size_t, 4> kFixedLengths = {kReadFifoLength, kDeviceIdLength, kReadOrWriteOneLength,
                                                 kMaskWriteLength};

std::array<bool, 256> routable{};

uint8_t At(const Bytes& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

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

size_t StatedLength(const Bytes& bytes, size_t at) {
  if (at + 1 >= bytes.size()) return 0;
  auto counted = [&](CountedLength rule) -> size_t {
    if (at + rule.countAt >= bytes.size()) return 0;
    return rule.around + At(bytes, at + rule.countAt);
  };
  switch (At(bytes, at + 1)) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:
      return kReadOrWriteOneLength;
    case 15: case 16:
      return counted(kWriteMultiple);
    case 20: case 21:
      return counted(kFileRecord);
    case 22:
      return kMaskWriteLength;
    case 23:
      return counted(kReadWriteMultiple);
    case 24:
      return kReadFifoLength;
    case 43:
      return at + 2 < bytes.size() && At(bytes, at + 2) == kReadDeviceIdMei ? kDeviceIdLength : 0;
    default:
      return 0;
  }
}

namespace {
// What the function code at the front of an anchored buffer says of the frame's length.
enum class Stated {
  Pending,  // the bytes that tell have not all arrived
  Length,   // this many bytes from address to CRC
  None,     // the code states no length (user-defined, echoes of any length)
};

Stated FrontLength(const Bytes& buffer, size_t& length) {
  length = 0;
  if (buffer.size() < 2) return Stated::Pending;
  const uint8_t code = At(buffer, 1);
  // diagnostics: "return query data" echoes data of any length; the other sub-functions are fixed
  if (code == 8) {
    if (buffer.size() < 4) return Stated::Pending;
    if (At(buffer, 2) == 0 && At(buffer, 3) == 0) return Stated::None;
  }
  // encapsulated transports: the MEI type tells whether the length is stated
  if (code == 43 && buffer.size() < 3) return Stated::Pending;
  length = StatedLength(buffer, 0);
  if (length > 0) return Stated::Length;
  // a counted code whose byte count has not arrived yet
  return kCountedCodes[code] ? Stated::Pending : Stated::None;
}
}  // namespace

void RtuAssembly::Resync(const Bytes& buffer) {
  anchored_ = buffer.empty();
  size_ = buffer.size();
}

void RtuAssembly::Clear(Bytes& buffer) {
  buffer.clear();
  Resync(buffer);
}

size_t RtuAssembly::Search(const Bytes& buffer) const {
  const size_t n = buffer.size();
  if (n < kShortestTested + 1) return kNoFrame;
  const size_t first = n > kLongestRtuFrame ? n - kLongestRtuFrame : 1;
  const size_t last = n - kShortestTested;
  auto holds = [&](size_t at) {
    return Routable(At(buffer, at)) && StatedLength(buffer, at) == n - at &&
           CrcUpdate(kCrcStart, buffer.data() + at, n - at) == 0;
  };
  // the longest candidate wins: counted lengths from the oldest byte, then the fixed ones
  for (size_t at = first; at <= last; ++at)
    if (kCountedCodes[At(buffer, at + 1)] && holds(at)) return at;
  for (auto length = kFixedLengths.rbegin(); length != kFixedLengths.rend(); ++length)
    if (first + *length <= n && holds(n - *length)) return n - *length;
  return kNoFrame;
}

HOT_PATH Bytes RtuAssembly::Add(Bytes& buffer, const Bytes& data) {
  if (buffer.size() != size_) Resync(buffer);
  buffer += data;
  size_ = buffer.size();
  return Next(buffer);
}

HOT_PATH Bytes RtuAssembly::Next(Bytes& buffer) {
  if (buffer.size() != size_) Resync(buffer);
  Bytes frame;
  const size_t n = buffer.size();
  if (anchored_ && n >= kShortestTested) {
    size_t length = 0;
    switch (FrontLength(buffer, length)) {
      case Stated::Pending:
        break;
      case Stated::Length:
        if (length > kLongestRtuFrame) {
          anchored_ = false;  // no request is that long: not a frame after all
        } else if (length <= n) {
          // complete: its CRC decides, and a frame that fails it leaves no known boundary
          if (CrcUpdate(kCrcStart, buffer.data(), length) == 0)
            frame = buffer.substr(0, length);
          else
            anchored_ = false;
        }
        break;
      case Stated::None:
        if (n <= kLongestRtuFrame && CrcUpdate(kCrcStart, buffer.data(), n) == 0) frame = buffer;
        break;
    }
  }
  if (!frame.empty()) {
    // what follows a frame begins the next one
    buffer.erase(0, frame.size());
  } else if (buffer.size() > kLongestRtuFrame) {
    buffer.erase(0, buffer.size() - kLongestRtuFrame);
    anchored_ = false;
  }
  size_ = buffer.size();
  return frame;
}

Bytes RtuAssembly::Silence(Bytes& buffer) {
  if (buffer.size() != size_) Resync(buffer);
  size_t length = 0;
  // a frame that was still arriving when the line went quiet is broken: nothing inside it
  // is a frame of the master's
  const bool broken = anchored_ && FrontLength(buffer, length) == Stated::Length && length > buffer.size();
  Bytes frame;
  if (!broken) {
    const size_t found = Search(buffer);
    if (found != kNoFrame) frame = buffer.substr(found);
  }
  Clear(buffer);
  return frame;
}
