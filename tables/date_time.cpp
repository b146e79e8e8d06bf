#include "tables/date_time.h"

#include <chrono>

#include "service/hot_path.h"

namespace {
std::function<double()> nowSource;

HOT_PATH double MonotonicDays() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // one day added so that no reading can be mistaken for "no time"
  return 1.0 + std::chrono::duration<double>(since).count() / 86400.0;
}
}  // namespace

HOT_PATH double Now() { return nowSource ? nowSource() : MonotonicDays(); }

void SetNowSource(std::function<double()> source) { nowSource = std::move(source); }
