// The status log, numbered messages and the Start soft key's state.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

extern AppInstance appInstance;
// Written by the dialog procedure at every message, read by the report
// thread; atomic so that the two threads never race on it.
extern std::atomic<DialogHandle> mainDialog;
// 1 exactly while the Start soft key is enabled. Only the Start command
// (1 to 0) and a failed port open (0 to 1) change it.
extern std::atomic<int32_t> startEnabled;

const int kLogReadLimit = 399;       // characters of the current log kept by an append
const int kLogLineLimit = 110;       // characters of one new line
const int kMessageTextLimit = 119;   // characters of one message

// Adds `line` (at most 110 characters are used) as the log's new last line.
void AppendLogLine(const wchar_t* line);
// Adds the text of message `number` as the log's new last line.
void ShowMessage(int number);
// Flips startEnabled and enables or greys the Start soft key to match.
void ToggleStartCommand();
// Empties the log.
void ClearLog();
