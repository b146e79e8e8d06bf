#pragma once
// Date-time as the link intervals measure it: days in a double, 0 meaning no time.

#include <functional>

constexpr double kSecond = 1.0 / 86400.0;       // one second as a fraction of a day
constexpr double kMillisecond = kSecond / 1000;  // one millisecond as a fraction of a day

// The current time in days. It comes from a monotonic clock, so stepping the
// wall clock (daylight saving, a time correction) never stretches or cuts an
// interval; it is never 0.
double Now();
// Replaces the time source (a simulated clock in tests); an empty function restores the real one.
void SetNowSource(std::function<double()> source);
