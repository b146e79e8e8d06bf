#include "serial/port_recovery.h"

#include <utility>

#include "frames/ostrel_obmen.h"
#include "service/hot_path.h"
#include "tables/date_time.h"

namespace {
constexpr double kReopenEvery = 5 * kSecond;
}

PortRecovery::PortRecovery(TComPort& port, std::function<void(Event)> report)
    : port_(port), report_(std::move(report)) {}

HOT_PATH void PortRecovery::Check(double now) {
  if (!out_) {
    if (!port_.Failed()) return;
    out_ = true;
    nextTry_ = now + kReopenEvery;
    report_(Event::Lost);
    try {
      port_.Close();
    } catch (...) {
      // a device that has gone may refuse to be closed; it is released all the same
    }
    return;
  }
  if (now < nextTry_) return;
  // no notification runs while the port is closed: the buffer is this thread's for now,
  // and what a cut-off frame left in it must not stand in front of the next request
  ResetRtuBuffer();
  try {
    port_.Open();
  } catch (...) {
    // on the 5-second grid from the failure, unless the passes have fallen behind it
    nextTry_ += kReopenEvery;
    if (nextTry_ <= now) nextTry_ = now + kReopenEvery;
    return;
  }
  out_ = false;
  report_(Event::Restored);
}
