// application/x-www-form-urlencoded text, decoded by one rule for every
// reader of it: the report path, the web login and query, the local test
// server and the fuzz target.
#pragma once

#include <cstddef>
#include <string>

// '+' is a space and %XX (either case) the byte XX; every other byte is
// itself. 0 for a '%' not followed by two hex digits: such a text is no form
// any encoder writes, and two readers could take it two ways. `out` is
// cleared and reserved `length` first, so the value is decoded straight into
// its one string and never moved; with a null `out` the text is only
// checked.
int FormDecode(const char* text, size_t length, std::string* out);
