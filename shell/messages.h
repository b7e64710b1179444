// Message numbers and the lookup of their texts.
#pragma once

enum MessageNumber {
    kMsgExitLabel = 103,
    kMsgStartLabel = 104,
    kMsgConnecting = 106,
    kMsgWrongLogin = 108,
    kMsgCantConnect = 109,
    kMsgCantOpenHost = 110,
    kMsgCantSendData = 111,
    kMsgServiceUnavailable = 112,
    kMsgSentSuccessfully = 113,
    kMsgTryingGps = 114,
    kMsgCantOpenPort = 116,
    kMsgCantConfigurePort = 118,
    kMsgDownloadNewVersion = 120,
    kMsgCantFindSatellites = 121,
    kMsgBadQuery = 122,
    kMsgAuthorizationError = 123,
    kMsgWrongPassword = 124,
    kMsgSavingError = 125,
};

// The text bound to `number`, or null for a number outside the table.
const wchar_t* MessageText(int number);
