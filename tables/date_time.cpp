#include "tables/date_time.h"

#include <chrono>

namespace {
std::function<double()> nowSource;

double MonotonicDays() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // one day added so that no reading can be mistaken for "no time"
  return 1.0 + std::chrono::duration<double>(since).count() / 86400.0;
}
}  // namespace

double Now() { return nowSource ? nowSource() : MonotonicDays(); }

void SetNowSource(std::function<double()> source) { nowSource = std::move(source); }
