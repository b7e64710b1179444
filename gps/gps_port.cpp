#include "gps/gps_port.h"

#include "gps/atomic_member.h"
#include "shell/messages.h"
#include "shell/status_log.h"

PortHandle gpsPort = kNoPort;
uint8_t readerStop = 0;

PortHandle OpenGpsPort(const wchar_t* portName, int32_t baudRate) {
    // A port that did not open fails at reading its settings.
    PortHandle port = PlatformOpenPort(portName);
    int message = kMsgCantOpenPort;
    PortSettings settings;
    if (PlatformGetPortSettings(port, &settings)) {
        settings.length = kPortSettingsLength;
        settings.baudRate = baudRate;
        if (PlatformSetPortSettings(port, &settings)) return port;
        message = kMsgCantConfigurePort;
    }
    ShowMessage(message);
    // Start was greyed when it was pressed; the user may try again.
    ToggleStartCommand();
    if (port != kNoPort) PlatformClosePort(port);
    return kNoPort;
}

int StartGpsReader(const wchar_t* portName, int32_t baudRate) {
    gpsPort = OpenGpsPort(portName, baudRate);
    StoreWhole(&readerStop, static_cast<uint8_t>(0));
    if (gpsPort == kNoPort) return 0;
    PlatformStartThread(GpsReaderThread, nullptr, kReaderStackSize);
    return 1;
}
