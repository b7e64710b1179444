// The GPS port and the reader thread that frames its byte stream.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The reader's stack: its areas, the dispatch and the parsers below it.
// The platform may round it up.
const size_t kReaderStackSize = 64 * 1024;
// The pause after a read that failed or brought nothing, so an unplugged
// receiver does not keep a processor busy.
const uint64_t kIdleReadPauseMs = 100;
// Values of the port's settings record that the opener writes.
const uint32_t kPortSettingsLength = 28;

// Written before the reader thread starts, read by it afterwards.
extern PortHandle gpsPort;
// 0 while the reader keeps reading; it is tested before every read.
extern uint8_t readerStop;

// Opens and configures the port; kNoPort on failure, after message 116
// (cannot open) or 118 (cannot configure) and enabling Start again.
PortHandle OpenGpsPort(const wchar_t* portName, int32_t baudRate);
// Opens the port and starts the reader thread; 1 when the port is open.
int StartGpsReader(const wchar_t* portName, int32_t baudRate);
// Reads up to 512 bytes from gpsPort into `readArea` (513 bytes), puts a
// NUL behind them and gives their count; 0 when the read fails.
long ReadGpsBlock(char* readArea);
// The reader thread: reads, frames and dispatches until readerStop is set.
uint32_t GpsReaderThread(void* parameter);
