// The report server's reply: an HTTP response whose header holds "200 OK"
// and whose body is one result-code character.
#pragma once

#include "platform/platform.h"

const int kReplyLimit = 512;     // bytes of the reply that are read
const int kReplyBodyLimit = 20;  // characters of the body that are compared

// Turns the first `count` received bytes (0 for none) into the message
// number of the result: 113, 108, 122, 123, 124, 125, 120, or 112 for
// anything that is not a well-formed answer.
int InterpretReply(const char* bytes, int count);

// Receives the reply on the connected `socket` until the server closes the
// connection, 512 bytes have come or the receive time-out has passed, and
// gives its message number.
int ReceiveReply(SocketHandle socket);
