/*
 * Brings the configured serial settings into an accepted form, copies them to the port and opens
 * it, then passes received bytes on to the request path. A parity, baud rate or stop bit value
 * that is not accepted is replaced by a default and raises no error.
 */
#include "serial/serial_line.h"

#include <algorithm>
#include <array>
#include <utility>

#include "frames/ostrel_obmen.h"
#include "service/hot_path.h"
#include "tables/arrays_vars.h"
#include "watch/counters.h"

namespace {

constexpr int kDefaultBaudRate = 9600;
constexpr std::array<int, 15> kAcceptedBaudRates = {
    110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

}  // namespace

TParity ParityFromLetter(const std::string& letter) {
  static const std::array<std::pair<const char*, TParity>, 5> kLetters = {{
      {"N", TParity::None},
      {"E", TParity::Even},
      {"O", TParity::Odd},
      {"M", TParity::Mark},
      {"S", TParity::Space},
  }};
  // The whole text is compared, letter case included: "e" and "Even" both end as TParity::None.
  for (const auto& [text, parity] : kLetters)
    if (letter == text) return parity;
  return TParity::None;
}

int AcceptedBaudRate(int rate) {
  for (int accepted : kAcceptedBaudRates)
    if (rate == accepted) return rate;
  return kDefaultBaudRate;
}

int AcceptedStopBits(int stopBits) { return stopBits == 2 ? 2 : 1; }

void SetupSerial(TComPort& port) {
  port.Port = ComPortName;
  port.Parity = ParityFromLetter(ParityLetter);
  port.BaudRate = AcceptedBaudRate(BaudRateValue);
  port.StopBits = AcceptedStopBits(StopBitsValue);
  port.Rs485 = Rs485Mode == 1;
  port.Rs485DelayBeforeMs = std::max(0, Rs485DelayBefore);
  port.Rs485DelayAfterMs = std::max(0, Rs485DelayAfter);
  // Worked out from the accepted rate, so BaudRate must be set first: a configured 12345 gives the
  // silence for 9600.
  port.SilenceMs = RtuSilenceMs(port.BaudRate);
  // Comes last, because the port takes up the stored settings when it opens.
  if (!ComPortName.empty()) port.Open();
}

HOT_PATH void ComPort1RxChar(TComPort& port, int count) {
  const Bytes data = port.Read(count);
  // Counts the bytes actually read, which may be fewer than `count`.
  Traffic.serialBytes.Add(data.size());
  RtuReceived(data);
}
