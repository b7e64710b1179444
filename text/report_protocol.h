// The wire protocol between Vestrel and a report server, its constants once
// for the client, vestrel-server and the local test server alike: where a
// report is posted and the one character its reply comes to.
#pragma once

// The path of the report request (the client writes it after
// "http://HOST[:PORT]").
#define VESTREL_REPORT_PATH "/soft/vestrel/Receiver.php"
const char kReportPath[] = VESTREL_REPORT_PATH;

// The result codes of the reply.
const char kReplyStored = '1';
const char kReplyUnknownLogin = '2';
const char kReplyNewVersion = '3';
const char kReplyLocked = '4';
const char kReplyWrongPassword = '5';
const char kReplyBadQuery = '6';
const char kReplyStoreFailed = '0';
