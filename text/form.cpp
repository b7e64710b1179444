/*
 * Decodes form text in one pass, turning each escape into its byte, and stops with 0 at the first
 * malformed one; what was decoded until then stays in `out`.
 */
#include "text/form.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}

int FormDecode(const char* text, size_t length, std::string* out) {
    if (out) {
        out->clear();
        out->reserve(length);
    }
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '%') {
            // A '%' among the last two characters leaves a digit at -1, so it is refused.
            int high = i + 1 < length ? HexValue(text[i + 1]) : -1;
            int low = i + 2 < length ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) return 0;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        if (out) out->push_back(c);
    }
    return 1;
}
