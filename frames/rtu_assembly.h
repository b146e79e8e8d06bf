#pragma once
// Finding request frames in the serial byte stream: the bytes gathered in
// RtuBuffer between notifications, the addresses that reach a served entry, and
// what a function code says of a request's length.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tables/arrays_vars.h"

constexpr size_t kLongestRtuFrame = 256;  // also the most RtuBuffer keeps
constexpr size_t kNoFrame = static_cast<size_t>(-1);

// Marks which serial addresses reach a served entry; run at start once the
// configuration is loaded, before the serial port opens.
void BuildRoutes();
// True when a request with this serial address would be routed to a served entry.
bool Routable(uint8_t address);

// What the bytes from `at` on say of a request that would begin there.
enum class RequestFit {
  Pending,  // the bytes that tell have not all arrived
  Length,   // a request of this many bytes, address to CRC, whose fields are those of a request
  None,     // its function code states no length (user-defined codes, echoes of any length)
  No,       // its function code states a length, but its fields are no request's (a quantity out
            // of range, a byte count that does not fit the quantity): noise, not a request
};
RequestFit FitRequest(const Bytes& bytes, size_t at, size_t& length);
// The length FitRequest finds, or 0 when it finds none (yet).
size_t StatedLength(const Bytes& bytes, size_t at);

// Finding request frames in one byte buffer across receive notifications, whatever the
// pauses inside them.
//
// The buffer is anchored while its first byte is known to begin a frame: at start, after a
// frame, and after a quiet line once no frame can still be arriving. There the frame is
// measured by its function code and taken as soon as all its bytes are there, whatever the
// pauses between them: a quiet line inside it ends nothing. Its CRC decides: a frame that
// fails it is dropped whole, as a broken frame. A code that states no length keeps the rule
// that the whole buffer must end in its CRC.
//
// Behind bytes of unknown start (a broken frame, noise, a front that is no request) a frame
// for a served address is taken where its stated length ends in its CRC, and only where it
// begins after the end of every such frame that begins earlier in those bytes, broken or
// incomplete: no frame is ever taken out of the data of another. One exception: a frame that
// begins at the second byte of a broken one, whose first byte was then a stray byte in front
// of a request. The quiet line anchors the buffer again only once that end has passed.
//
// After a request for an address that no served entry takes, the slave behind it may answer
// on the same line: a frame from that address with that function code (or its exception) is
// measured as the reply, and dropped.
//
// The buffer may be emptied from outside (a test, a reopened port): the next call notices it.
class RtuAssembly {
 public:
  // Appends `data`, which arrived at `at`, to `buffer` and returns the first request frame (with
  // its CRC) that now completes, taking it out; further ones come from Next. Nothing: an empty string.
  Bytes Add(Bytes& buffer, const Bytes& data, double at = 0);
  // The next request frame completed in `buffer`, taken out with what came before it, or nothing.
  Bytes Next(Bytes& buffer);
  // The line has gone quiet: returns a request frame that completes now, if any (further
  // ones from Next). Bytes that can no longer begin a frame are dropped, and the buffer is
  // anchored again when no frame can still be arriving.
  Bytes Silence(Bytes& buffer);
  // Empties `buffer`, as at start.
  void Clear(Bytes& buffer);
  // Whether a request for a served address has begun arriving and is not complete yet: the
  // master is writing to the gateway.
  bool Receiving(const Bytes& buffer) const;
  // When the last byte of the frame last returned arrived: a frame found behind bytes that came
  // later is older than the moment it is found.
  double FrameArrivedAt() const { return frameAt_; }
  // Frames found broken so far (their stated length arrived, their CRC failed): each tells that
  // the master has written something, most likely a request that noise spoilt.
  uint32_t Broken() const { return broken_; }

 private:
  // Starts afresh from what `buffer` holds: anchored only when it is empty.
  void Resync(const Bytes& buffer);
  // The anchored front: a frame when complete, else nothing; may leave the buffer unanchored.
  Bytes AtFront(Bytes& buffer, bool& again);
  // Behind bytes of unknown start: the first frame found, or nothing.
  Bytes Behind(Bytes& buffer);
  // The front was no frame, or a broken one of `end` bytes: nothing begins before `end`.
  void Unanchor(size_t end);
  // Takes `count` bytes from the front of `buffer`.
  void Drop(Bytes& buffer, size_t count);
  // When the byte at `at` arrived.
  double ArrivalOf(size_t at) const;

  // where each notification's bytes end in the buffer, and when they arrived
  struct Arrival {
    size_t end;
    double at;
  };
  std::deque<Arrival> arrivals_;
  double frameAt_ = 0;

  size_t size_ = 0;       // the buffer's size when a call last returned
  bool anchored_ = true;  // the buffer's first byte begins a frame
  // unanchored: positions before scan_ have been looked at; no frame begins before horizon_,
  // which may lie beyond the buffer's end while a frame that began in it may still be arriving
  size_t scan_ = 0;
  size_t horizon_ = 0;
  size_t exempt_ = kNoFrame;  // a position inside the horizon that may begin a frame all the same
  bool candidate_ = false;  // unanchored: scan_ is where a request for a served address may be arriving
  Bytes foreign_;  // the last request for an address no served entry takes, until its reply
  uint32_t broken_ = 0;
};
