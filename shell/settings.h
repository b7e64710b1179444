// The five configured values and their file, settings.ini beside the
// executable.
#pragma once

#include <cstdint>

const int kPortNameLimit = 9;     // wchar_t units of the port name
const int kCredentialLimit = 35;  // characters of a login or password line, and bytes stored

const int32_t kMinimumReportInterval = 30;

// A record made without values holds the defaults.
struct Settings {
    wchar_t portName[kPortNameLimit + 1] = L"COM1:";
    int32_t baudRate = 4800;
    char login[kCredentialLimit + 1] = "";     // UTF-8
    char password[kCredentialLimit + 1] = "";  // UTF-8
    int32_t reportInterval = kMinimumReportInterval;  // seconds
};

// Written once by LoadSettings on the UI thread before any other thread
// exists; read-only afterwards.
extern Settings settings;

// Fills `settings` from settings.ini. A missing file, or a value the file
// does not give, leaves the values as they were.
void LoadSettings();
// Removes blanks, CR and LF from the end of `text`; gives `text`.
wchar_t* TrimLineEnd(wchar_t* text);
