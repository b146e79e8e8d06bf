// The whole gateway in simulated time against a master and devices that vary at random, as
// tests/unit/gateway_simulation.h states it, over many configurations with fixed seeds; the
// fuzz target runs the same simulation on the fuzzer's choices.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "unit/gateway_simulation.h"

namespace {

namespace fs = std::filesystem;

TEST(GatewaySimulation, NothingForgedLateOrMisdeliveredWhateverTheTiming) {
  const fs::path dir = fs::temp_directory_path() / ("quenlith-simulation-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr int kConfigurations = 400;
  gateway_sim::Figures total;
  // GATEWAY_SIM_SEED=n runs configuration n alone, with its trace on standard error
  const char* only = std::getenv("GATEWAY_SIM_SEED");
  for (int seed = 1; seed <= kConfigurations; ++seed) {
    if (only && std::atoi(only) != seed) continue;
    std::mt19937 random(static_cast<unsigned>(20261218 + seed));
    gateway_sim::Options options;
    options.transactions = 500;
    options.directory = dir.string();
    options.trace = only != nullptr;
    const gateway_sim::Figures f = gateway_sim::Run(
        [&random](uint32_t b) { return static_cast<uint32_t>(random() % b); }, options);
    ASSERT_EQ(f.failure, "") << "seed " << seed;
    total.Add(f);
  }
  fs::remove_all(dir);
  std::printf(
      "configurations %d, transactions %ld (answered %ld, gateway exceptions %ld), requests hiding a frame %ld, "
      "pauses inside requests beyond the quiet time %ld, noise bursts %ld, requests received by devices %ld, "
      "taken up %ld, device misbehaviours %ld, freezes %ld, resets %ld, requests that had to be answered %ld, "
      "devices taking one transaction per connection %ld, requests sent again on a fresh connection %ld, "
      "connections closed with a request unread %ld, requests lost before the gateway learnt that a device closes %ld, "
      "longest wait to a take-up %.0f ms (bound there %.0f ms)\n",
      kConfigurations, total.transactions, total.answered, total.exceptions, total.hidden, total.longPauses,
      total.bursts, total.received, total.takenUp, total.misbehaviours, total.freezes, total.resets, total.prompt,
      total.oneTransaction, total.sentAgain, total.closedOnUnread, total.learningMisses, total.longestWaitMs, total.waitBoundMs);
  RecordProperty("transactions", std::to_string(total.transactions));
  // the simulation reaches what it is for
  EXPECT_GT(total.hidden, 1000);
  EXPECT_GT(total.longPauses, 3000);
  EXPECT_GT(total.misbehaviours, 500);
  EXPECT_GT(total.freezes, 20);
  EXPECT_GT(total.answered, total.transactions / 4);
  EXPECT_GT(total.exceptions, 100);
  EXPECT_GT(total.prompt, 5000);
  EXPECT_GT(total.oneTransaction, 50);
}

}  // namespace
