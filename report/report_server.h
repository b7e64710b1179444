// The report server, fixed when the program is built: VESTREL_REPORT_HOST
// (a string) and VESTREL_REPORT_PORT (a number) come from the build.
#pragma once

#include <cstdint>

#include "text/report_protocol.h"

#ifndef VESTREL_REPORT_HOST
#define VESTREL_REPORT_HOST "localhost"
#endif
#ifndef VESTREL_REPORT_PORT
#define VESTREL_REPORT_PORT 80
#endif

#define VESTREL_TEXT_OF(x) #x
#define VESTREL_TEXT(x) VESTREL_TEXT_OF(x)

// The port is named in URLs only when it is not the default one.
#if VESTREL_REPORT_PORT == 80
#define VESTREL_REPORT_AUTHORITY VESTREL_REPORT_HOST
#else
#define VESTREL_REPORT_AUTHORITY VESTREL_REPORT_HOST ":" VESTREL_TEXT(VESTREL_REPORT_PORT)
#endif

static_assert(VESTREL_REPORT_PORT > 0 && VESTREL_REPORT_PORT <= 65535, "VESTREL_REPORT_PORT is a TCP port");

const char kReportHost[] = VESTREL_REPORT_HOST;
const uint16_t kReportPort = VESTREL_REPORT_PORT;
// Host, and port when it is not 80, as the request line names them.
const char kReportAuthority[] = VESTREL_REPORT_AUTHORITY;
// For the data connection request.
const wchar_t kReportUrl[] = L"http://" VESTREL_REPORT_AUTHORITY VESTREL_REPORT_PATH;
