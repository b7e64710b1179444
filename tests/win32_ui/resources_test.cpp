// The resources compiled into vestrel.exe, read back from the executable
// itself (loaded as data): the message table through the layer's own
// loader, dialog 117, menu 100, soft-key bar 100 and icon group 100, all in
// language 1049.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const WORD kLanguage = 1049;

HMODULE Program() {
    static HMODULE program = LoadLibraryExW(L"" VESTREL_EXE_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    return program;
}

// The bytes of one resource, empty when it is missing.
std::vector<unsigned char> Resource(LPCWSTR type, LPCWSTR name) {
    std::vector<unsigned char> bytes;
    HRSRC found = FindResourceExW(Program(), type, name, kLanguage);
    if (found == nullptr) return bytes;
    HGLOBAL loaded = LoadResource(Program(), found);
    const unsigned char* data = static_cast<const unsigned char*>(LockResource(loaded));
    if (data != nullptr) bytes.assign(data, data + SizeofResource(Program(), found));
    return bytes;
}

// Reads little-endian fields and the template's strings in order.
struct Reader {
    const std::vector<unsigned char>& bytes;
    size_t at;
    bool overrun;

    uint32_t Take(size_t size) {
        if (at + size > bytes.size()) {
            overrun = true;
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
        at += size;
        return value;
    }
    uint16_t Word() { return static_cast<uint16_t>(Take(2)); }
    uint32_t Dword() { return Take(4); }
    std::wstring Text() {
        std::wstring text;
        for (uint16_t c = Word(); c != 0 && !overrun; c = Word()) text += static_cast<wchar_t>(c);
        return text;
    }
    // A name or class: an ordinal (0xFFFF, then the number) or a string.
    std::wstring NameOrOrdinal() {
        uint16_t first = Word();
        if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
        std::wstring text;
        for (uint16_t c = first; c != 0 && !overrun; c = Word()) text += static_cast<wchar_t>(c);
        return text;
    }
    void AlignDword() { at = (at + 3) & ~static_cast<size_t>(3); }
};

struct LanguageCount {
    int resources;
    int otherLanguages;
};

BOOL CALLBACK CountLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR parameter) {
    LanguageCount* count = reinterpret_cast<LanguageCount*>(parameter);
    ++count->resources;
    if (language != kLanguage) ++count->otherLanguages;
    return TRUE;
}

BOOL CALLBACK CountName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR parameter) {
    return EnumResourceLanguagesW(module, type, name, CountLanguage, parameter);
}

BOOL CALLBACK CountType(HMODULE module, LPWSTR type, LONG_PTR parameter) {
    return EnumResourceNamesW(module, type, CountName, parameter);
}

TEST(Resources, EveryResourceIsInLanguage1049) {
    ASSERT_NE(Program(), nullptr) << "cannot load " << VESTREL_EXE_PATH;
    LanguageCount count = {0, 0};
    EnumResourceTypesW(Program(), CountType, reinterpret_cast<LONG_PTR>(&count));
    // Dialog, menu, bar, icon group, icon image and the string blocks.
    EXPECT_GE(count.resources, 7);
    EXPECT_EQ(count.otherLanguages, 0);
}

TEST(Resources, EveryMessageLoadsFromTheStringTable) {
    ASSERT_NE(Program(), nullptr);
    struct Entry {
        int number;
        const wchar_t* text;
    };
    const Entry table[] = {
#define MESSAGE(number, text) {number, L"" text},
#include "shell/message_table.inc"
#undef MESSAGE
    };
    for (const Entry& entry : table) {
        wchar_t text[120];
        int length = PlatformLoadMessage(Program(), entry.number, text, 120);
        EXPECT_EQ(length, static_cast<int>(wcslen(entry.text))) << entry.number;
        EXPECT_STREQ(text, entry.text) << entry.number;
    }
}

TEST(Resources, AnUnknownNumberGivesNothing) {
    ASSERT_NE(Program(), nullptr);
    // The gaps in the table, numbers beside it, and ones no string can have.
    for (int number : {105, 107, 115, 117, 119, 100, 101, 102, 126, 0, -1, 70000}) {
        wchar_t text[120] = L"untouched";
        EXPECT_EQ(PlatformLoadMessage(Program(), number, text, 120), 0) << number;
        EXPECT_STREQ(text, L"") << number;
    }
}

TEST(Resources, AMessageIsCutToTheRoomGiven) {
    ASSERT_NE(Program(), nullptr);
    wchar_t text[8];
    EXPECT_EQ(PlatformLoadMessage(Program(), 114, text, 8), 7);
    EXPECT_STREQ(text, L"Trying ");
    EXPECT_EQ(PlatformLoadMessage(Program(), 114, text, 0), 0);
}

// A system class named by its name is the same class as its ordinal.
std::wstring ClassOrdinal(const std::wstring& name) {
    if (lstrcmpiW(name.c_str(), L"BUTTON") == 0) return L"#128";
    if (lstrcmpiW(name.c_str(), L"EDIT") == 0) return L"#129";
    if (lstrcmpiW(name.c_str(), L"STATIC") == 0) return L"#130";
    return name;
}

TEST(Resources, Dialog117) {
    std::vector<unsigned char> bytes = Resource(RT_DIALOG, MAKEINTRESOURCEW(117));
    ASSERT_FALSE(bytes.empty());
    Reader read = {bytes, 0, false};
    EXPECT_EQ(read.Word(), 1);       // extended template
    EXPECT_EQ(read.Word(), 0xFFFF);
    read.Dword();                    // help context
    EXPECT_EQ(read.Dword(), 0x80040000u);
    EXPECT_EQ(read.Dword(), 0x10C00048u);
    ASSERT_EQ(read.Word(), 3);       // controls
    EXPECT_EQ(read.Word(), 0);       // x, y, width, height
    EXPECT_EQ(read.Word(), 0);
    EXPECT_EQ(read.Word(), 165);
    EXPECT_EQ(read.Word(), 130);
    EXPECT_EQ(read.NameOrOrdinal(), L"");  // no menu
    EXPECT_EQ(read.NameOrOrdinal(), L"");  // default class
    EXPECT_EQ(read.Text(), L"Vestrel");
    EXPECT_EQ(read.Word(), 8);       // points
    read.Word();                     // weight
    read.Word();                     // italic, character set
    EXPECT_EQ(read.Text(), L"MS Shell Dlg");

    struct Control {
        uint32_t id;
        const wchar_t* kind;  // the system's class ordinals: button 0x80, edit 0x81, static 0x82
        const wchar_t* text;
        int x, y, width, height;
        uint32_t style;
    };
    const Control expected[] = {
        {105, L"#129", L"", 1, 3, 159, 55, 0x50810884},
        {0xFFFFFFFF, L"#130", L"Vestrel v1.3\nby the Vestrel team\nvestrel.example.org", 26, 76, 94, 25, 0x50020000},
        {0xFFFFFFFF, L"#128", L"About", 18, 66, 128, 42, 0x50000007},
    };
    for (const Control& control : expected) {
        read.AlignDword();
        read.Dword();  // help context
        EXPECT_EQ(read.Dword(), 0u) << control.text;
        EXPECT_EQ(read.Dword(), control.style) << control.text;
        EXPECT_EQ(read.Word(), control.x) << control.text;
        EXPECT_EQ(read.Word(), control.y) << control.text;
        EXPECT_EQ(read.Word(), control.width) << control.text;
        EXPECT_EQ(read.Word(), control.height) << control.text;
        EXPECT_EQ(read.Dword(), control.id) << control.text;
        EXPECT_EQ(ClassOrdinal(read.NameOrOrdinal()), control.kind) << control.text;
        EXPECT_EQ(read.NameOrOrdinal(), control.text);
        uint16_t extra = read.Word();
        read.at += extra;
    }
    EXPECT_FALSE(read.overrun);
}

TEST(Resources, Menu100) {
    std::vector<unsigned char> bytes = Resource(RT_MENU, MAKEINTRESOURCEW(100));
    ASSERT_FALSE(bytes.empty());
    Reader read = {bytes, 0, false};
    EXPECT_EQ(read.Word(), 0);  // version
    EXPECT_EQ(read.Word(), 0);  // header size
    // Plain items, no pop-ups; the last one carries the end mark.
    EXPECT_EQ(read.Word(), 0);
    EXPECT_EQ(read.Word(), 102);
    EXPECT_EQ(read.Text(), L"Exit");
    EXPECT_EQ(read.Word(), MF_END);
    EXPECT_EQ(read.Word(), 101);
    EXPECT_EQ(read.Text(), L"Start");
    EXPECT_EQ(read.at, bytes.size());
    EXPECT_FALSE(read.overrun);
}

TEST(Resources, SoftKeyBar100IsItsSixteenWords) {
    std::vector<unsigned char> bytes = Resource(RT_RCDATA, MAKEINTRESOURCEW(100));
    const uint16_t expected[16] = {
        100, 2,
        0xFFFE, 102, 4, 0x10, 103, 0, 0xFFFF,
        0xFFFE, 101, 4, 0x10, 104, 0, 0xFFFF,
    };
    ASSERT_EQ(bytes.size(), 32u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), expected[i]) << "word " << i;
    }
}

TEST(Resources, IconGroup100IsOne32By32ImageIn16Colours) {
    std::vector<unsigned char> group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(100));
    ASSERT_FALSE(group.empty());
    Reader read = {group, 0, false};
    EXPECT_EQ(read.Word(), 0);
    EXPECT_EQ(read.Word(), 1);   // icons
    ASSERT_EQ(read.Word(), 1);   // one image
    EXPECT_EQ(read.Take(1), 32u);
    EXPECT_EQ(read.Take(1), 32u);
    EXPECT_EQ(read.Take(1), 16u);  // colours
    read.Take(1);
    EXPECT_EQ(read.Word(), 1);   // planes
    EXPECT_EQ(read.Word(), 4);   // bits per pixel
    uint32_t size = read.Dword();
    uint16_t image = read.Word();
    EXPECT_FALSE(read.overrun);

    std::vector<unsigned char> bits = Resource(RT_ICON, MAKEINTRESOURCEW(image));
    ASSERT_EQ(bits.size(), size);
    BITMAPINFOHEADER header;
    ASSERT_GE(bits.size(), sizeof header);
    memcpy(&header, bits.data(), sizeof header);
    EXPECT_EQ(header.biWidth, 32);
    EXPECT_EQ(header.biHeight, 64);  // colour bits and mask
    EXPECT_EQ(header.biBitCount, 4);
    // Header, 16 colours, 32 rows of 16 bytes, 32 mask rows of 4 bytes.
    EXPECT_EQ(bits.size(), 40u + 16 * 4 + 32 * 16 + 32 * 4);
}

}  // namespace
