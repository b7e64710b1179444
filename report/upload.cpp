#include "report/upload.h"

#include "platform/platform.h"
#include "report/reply.h"
#include "report/report_server.h"
#include "report/request.h"
#include "shell/messages.h"
#include "shell/settings.h"
#include "shell/status_log.h"

namespace {

// The number texts are ASCII, so each byte is one wide character.
int Widen(const char* text, wchar_t* out) {
    int length = 0;
    for (; text[length] != '\0'; ++length) out[length] = static_cast<wchar_t>(static_cast<unsigned char>(text[length]));
    out[length] = L'\0';
    return length;
}

void LogPosition(const char* latitudeText, const char* longitudeText, const char* speedText) {
    // Three texts of at most 15 characters and two blanks.
    wchar_t line[3 * kNumberTextLimit + 2 + 1];
    int length = Widen(longitudeText, line);
    line[length++] = L' ';
    length += Widen(latitudeText, line + length);
    line[length++] = L' ';
    Widen(speedText, line + length);
    AppendLogLine(line);
}

// Sends all of `length` bytes within one time-out; gives 0 when the
// platform takes nothing, fails or the time is up.
bool SendAll(SocketHandle socket, const char* data, size_t length) {
    const uint64_t deadline = PlatformNowMs() + kNetworkTimeoutMs;
    size_t sent = 0;
    while (sent < length) {
        uint64_t now = PlatformNowMs();
        if (now >= deadline) return false;
        long n = PlatformSend(socket, data + sent, length - sent, static_cast<uint32_t>(deadline - now));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n) < length - sent ? static_cast<size_t>(n) : length - sent;
    }
    return true;
}

// From a connected socket to the reply's message.
int Exchange(SocketHandle socket, const char* latitudeText, const char* longitudeText, const char* speedText) {
    char request[kReportRequestCapacity];
    size_t length = BuildReportRequest(request, sizeof request, settings.login, settings.password, latitudeText,
                                       longitudeText, speedText);
    if (length == 0 || !SendAll(socket, request, length)) return kMsgCantSendData;
    return ReceiveReply(socket);
}

// From a started socket library to the outcome's message; closes what it opened.
int Upload(const char* latitudeText, const char* longitudeText, const char* speedText) {
    SocketHandle socket = PlatformOpenSocket();
    if (socket == kNoSocket) return kMsgCantOpenHost;
    uint32_t address = 0;
    int message = kMsgCantOpenHost;
    if (PlatformLookupHost(kReportHost, &address) != 0 &&
        PlatformConnect(socket, address, kReportPort, kNetworkTimeoutMs) != 0) {
        message = Exchange(socket, latitudeText, longitudeText, speedText);
    }
    PlatformCloseSocket(socket);
    return message;
}

}  // namespace

void SendPosition(double latitude, double longitude, double speed) {
    char latitudeText[kNumberTextLimit + 1];
    char longitudeText[kNumberTextLimit + 1];
    char speedText[kNumberTextLimit + 1];
    FormatReportNumber(latitude, latitudeText);
    FormatReportNumber(longitude, longitudeText);
    FormatReportNumber(speed, speedText);
    LogPosition(latitudeText, longitudeText, speedText);
    ShowMessage(kMsgConnecting);

    int message = kMsgCantConnect;
    if (PlatformRequestDataConnection(kReportUrl, kDataConnectionTimeoutMs) != 0 && PlatformNetStartup() != 0) {
        message = Upload(latitudeText, longitudeText, speedText);
    }
    // Every exit passes here: the socket library is released, then the one message.
    PlatformNetCleanup();
    ShowMessage(message);
}
