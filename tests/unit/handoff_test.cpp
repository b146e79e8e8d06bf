// The request hand-off between the serial thread and the service thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "frames/ostrel_obmen.h"

namespace {

TEST(HandOff, NoRequestLostOrTakenTwiceAndTransIdMatches) {
  ResetTables();
  ResetTransIdGenerator();
  constexpr int kSlot = 12;
  constexpr int kRequests = 20000;
  std::atomic<bool> done{false};
  std::vector<int> placed;
  std::vector<int> taken;
  std::atomic<int> mismatches{0};
  int refused = 0;  // attempts dropped because the slot still held a request

  std::thread serial([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = 0; n < kRequests && std::chrono::steady_clock::now() < deadline; ++n) {
      // each frame carries its own number, so a duplicate or a loss shows
      Bytes frame = "\x01\x03";
      frame.push_back(static_cast<char>(n >> 16));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
      // a refused frame is offered again, as a master repeats after its time-out
      while (!PutRequest(frame, kSlot)) {
        ++refused;
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
      placed.push_back(n);
    }
    done = true;
  });
  std::thread service([&] {
    for (;;) {
      const bool last = done.load();
      uint8_t seen = 0;
      const Bytes request = TakeRequest(kSlot, &seen);
      if (!request.empty()) {
        taken.push_back((static_cast<unsigned char>(request[8]) << 16) |
                        (static_cast<unsigned char>(request[9]) << 8) |
                        static_cast<unsigned char>(request[10]));
        if (static_cast<unsigned char>(request[1]) != seen) ++mismatches;
      } else if (last) {
        break;
      }
    }
  });
  serial.join();
  service.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(taken, placed);  // same requests, same order, none twice
  EXPECT_EQ(placed.size(), static_cast<std::size_t>(kRequests));
  RecordProperty("refused_attempts", refused);
  ResetTables();
}

}  // namespace
