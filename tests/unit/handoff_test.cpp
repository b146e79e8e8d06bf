// The request hand-off between the serial thread and the service thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "service/gateway_reset.h"

namespace {

// Every placed request is either taken once, in the order placed, or replaced unsent
// by the next one; the last is always taken; each taken request's TransId is its own.
TEST(HandOff, EachRequestTakenOnceOrReplacedAndTransIdMatches) {
  ResetGateway();
  SeedTransIds(0);
  constexpr int kSlot = 12;
  constexpr int kRequests = 20000;
  std::atomic<bool> done{false};
  std::vector<int> placed;
  std::vector<int> taken;
  std::atomic<int> mismatches{0};
  int replaced = 0;  // placings that found the previous request still waiting

  std::thread serial([&] {
    for (int n = 0; n < kRequests; ++n) {
      // each frame carries its own number, so a duplicate or a loss shows
      Bytes frame = "\x01\x03";
      frame.push_back(static_cast<char>(n >> 16));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
      if (PutRequest(frame, kSlot)) ++replaced;
      placed.push_back(n);
      // now and then let the service thread catch up, so that both outcomes occur
      if (n % 3 == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::thread service([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool last = done.load();
      const Bytes request = TakeRequest(kSlot);
      if (!request.empty()) {
        taken.push_back((static_cast<unsigned char>(request[8]) << 16) |
                        (static_cast<unsigned char>(request[9]) << 8) |
                        static_cast<unsigned char>(request[10]));
        // the identifier stored for the entry is never older than the request taken
        if (static_cast<uint16_t>(Devs[kSlot].TransId.load() - FrameTransId(request)) > 0x8000) ++mismatches;
      } else if (last) {
        break;
      }
    }
  });
  serial.join();
  service.join();

  EXPECT_EQ(mismatches.load(), 0);
  ASSERT_EQ(placed.size(), static_cast<std::size_t>(kRequests));
  ASSERT_FALSE(taken.empty());
  for (std::size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << "taken twice or out of order";
  EXPECT_EQ(taken.back(), kRequests - 1);
  EXPECT_EQ(taken.size() + static_cast<std::size_t>(replaced), placed.size());
  RecordProperty("replaced_unsent", replaced);
  ResetGateway();
}

}  // namespace
