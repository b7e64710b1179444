// The head of an HTTP/1.0 or 1.1 request, read strictly: what is not
// plainly one request is refused, so that a proxy in front of us and this
// server can never read the same bytes as two different requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

enum HeadState {
    kHeadIncomplete = 0,    // read on
    kHeadComplete,          // `head` holds it; the body follows
    kHeadBad,               // 400
    kHeadTooLarge,          // 431: no end of the head within the limit
    kHeadLengthRequired,    // 411: a body in chunks (Transfer-Encoding)
};

struct HttpRequestHead {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent, after the '?'
    int minorVersion = 1;
    HeaderList headers;  // names lower-cased, values without surrounding blanks
    size_t headLength = 0;  // bytes up to and including the blank line
    uint64_t contentLength = 0;
    int keepAlive = 0;
};

// Reads the head at the start of `data`. Lines end with CR LF or LF alone;
// a CR anywhere else, a NUL or another control character, white space
// before a header's colon or at the start of a header line (folding), a
// version other than HTTP/1.0 and 1.1, and HTTP/1.1 without Host are bad.
HeadState ParseHttpHead(const char* data, size_t length, size_t limit, HttpRequestHead* head);

// The value of the header `name` (lower case); several of one name are
// joined with ", ". Empty when there is none.
std::string HeaderValue(const HeaderList& headers, const char* name);

// How many times `name` occurs in a query or form text (decoded by
// text/form.h), -1 when the text holds a bad escape; `value` gets the first,
// decoded straight into it (reserved whole first, so a password leaves no
// copy behind in memory given back).
int FormField(const std::string& text, const std::string& name, std::string* value);
