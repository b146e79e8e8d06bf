#pragma once
// The gateway's serial line: the configured settings applied at start, and the
// receive handler that feeds the request path.

#include <string>

#include "serial/com_port.h"

// Parity for the configured letter: exactly "N", "E", "O", "M" or "S"; anything else none.
TParity ParityFromLetter(const std::string& letter);
// `rate` when it is one of the 15 accepted baud rates, otherwise 9600.
int AcceptedBaudRate(int rate);
// `stopBits` when it is 1 or 2, otherwise 1.
int AcceptedStopBits(int stopBits);

// Start step: applies ComPortName, ParityLetter, BaudRateValue, StopBitsValue and the
// RS-485 settings to `port` and opens it when ComPortName is not empty; errors go to the caller.
void SetupSerial(TComPort& port);
// Receive handler: reads up to `count` bytes from `port` into the request path.
void ComPort1RxChar(TComPort& port, int count);
