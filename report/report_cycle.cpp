#include "report/report_cycle.h"

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "report/upload.h"
#include "shell/messages.h"
#include "shell/settings.h"
#include "shell/status_log.h"

uint32_t ReportThread(void*) {
    ShowMessage(kMsgTryingGps);
    if (!StartGpsReader(settings.portName, settings.baudRate)) return 0;
    PlatformSleep(kFirstWaitMs);
    for (;;) {
        double latitude = 0.0;
        double longitude = 0.0;
        double speed = 0.0;
        uint8_t valid = 0;
        GetGpsFix(&latitude, &longitude, &speed, &valid);
        // Exact comparisons: only a coordinate of exactly zero means "no
        // position". A position the receiver stopped sending is none either.
        if (valid != 0 && latitude != 0.0 && longitude != 0.0 && GpsFixIsFresh(PlatformNowMs())) {
            SendPosition(latitude, longitude, speed);
        } else {
            ShowMessage(kMsgCantFindSatellites);
        }
        // In 64 bits, so the largest interval the file can hold is waited in full.
        PlatformSleep(static_cast<uint64_t>(static_cast<int64_t>(settings.reportInterval) * 1000));
        ClearLog();
    }
}
