/*
 * Finds a message's text by its number in a table built from an included list.
 */
#include "shell/messages.h"

namespace {

struct MessageEntry {
    int number;
    const wchar_t* text;
};

// The L"" joins each plain literal and makes it wide.
const MessageEntry kMessages[] = {
#define MESSAGE(number, text) {number, L"" text},
#include "shell/message_table.inc"
#undef MESSAGE
};

}  // namespace

const wchar_t* MessageText(int number) {
    for (const MessageEntry& entry : kMessages) {
        if (entry.number == number) return entry.text;
    }
    return nullptr;
}
