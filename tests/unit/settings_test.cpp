/*
 * Feeds settings files to LoadSettings through the fake file system and compares the resulting
 * global settings with expected values. The fixture's SetUp restores both the fake and the
 * defaults, Load stores the text under the expected path and runs the loader, and Current copies
 * the global into a comparable Values. Tests that load several files call SetUp themselves between
 * loads, since a value that a file does not give stays as it was. Reads can be cut into small
 * chunks and counted, which shows how input is consumed as well as what results. TrimLineEnd is
 * tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "shell/settings.h"
#include "tests/fake_platform.h"

namespace {

// A copy with string members, so that comparison goes by text and ignores whatever bytes follow a
// terminator in the settings arrays.
struct Values {
    std::wstring portName;
    int32_t baudRate;
    std::string login;
    std::string password;
    int32_t reportInterval;
};

bool operator==(const Values& a, const Values& b) {
    return a.portName == b.portName && a.baudRate == b.baudRate && a.login == b.login && a.password == b.password &&
           a.reportInterval == b.reportInterval;
}

std::ostream& operator<<(std::ostream& out, const Values& v) {
    out << "{\"";
    for (wchar_t c : v.portName) {
        if (c >= 0x20 && c < 0x7F) {
            out << static_cast<char>(c);
        } else {
            // Characters outside printable ASCII are shown by number, so a failure message stays
            // readable on a narrow stream. The base is sticky, and without the return to decimal
            // the baud rate and interval would print in hex.
            out << "\\u" << std::hex << static_cast<uint32_t>(c) << std::dec;
        }
    }
    return out << "\", " << v.baudRate << ", \"" << v.login << "\", \"" << v.password << "\", " << v.reportInterval
               << "}";
}

Values Current() {
    return {settings.portName, settings.baudRate, settings.login, settings.password, settings.reportInterval};
}

const Values kDefaults = {L"COM1:", 4800, "", "", 30};

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        settings = Settings();
    }

    // Built anew on each call, because some tests change the directory after SetUp.
    std::wstring Path() const { return fake.exeDirectory + L"settings.ini"; }

    Values Load(const std::string& contents) {
        // Settings are deliberately not reset here, so a test can place earlier values and see
        // which of them survive the load.
        fake.files[Path()] = contents;
        LoadSettings();
        EXPECT_EQ(fake.filesOpen, 0) << "the file is closed";
        return Current();
    }
};

TEST_F(SettingsFile, NoFileKeepsTheDefaults) {
    LoadSettings();
    EXPECT_EQ(Current(), kDefaults);
    EXPECT_EQ(FakeEvents("open file"), std::vector<std::string>{"open file /opt/vestrel/settings.ini"});
}

TEST_F(SettingsFile, TableOfFiles) {
    // The letters cycle with period 26, so a piece shows where it was cut: the part from index 143
    // must read "nopqrst".
    const std::string line150 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    struct Row {
        const char* name;
        std::string contents;
        Values expected;
    };
    // Lines that are empty or start with '#' are skipped; the others fill port, baud rate, login,
    // password and interval in that order, even when they hold only blanks. Text is cut before it
    // is trimmed, the port to 9 characters and login and password to 35 bytes, without splitting a
    // character. So 17 two-byte letters make 34 bytes and an eighteenth no longer fits. A baud
    // rate without digits gives 0, while an interval below 30 or without digits gives 30 and a
    // huge one stops at INT32_MAX.
    const Row rows[] = {
        {"comments and empty lines only", "# settings\n\n#COM2:\r\n\r\n# end", kDefaults},
        {"a blank before # is a value line", " #COM2:\n", {L" #COM2:", 4800, "", "", 30}},
        {"lines of blanks", "   \n  \n \n    \n  \n", {L"", 0, "", "", 30}},
        {"all five values", "COM2:\n9600\nuser\nsecret\n60\n", {L"COM2:", 9600, "user", "secret", 60}},
        {"interval 10", "COM2:\n9600\nu\np\n10\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval 0", "COM2:\n9600\nu\np\n0\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval -5", "COM2:\n9600\nu\np\n-5\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval without digits", "COM2:\n9600\nu\np\nsoon\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval 29", "COM2:\n9600\nu\np\n29\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval 30", "COM2:\n9600\nu\np\n30\n", {L"COM2:", 9600, "u", "p", 30}},
        {"interval 31", "COM2:\n9600\nu\np\n31\n", {L"COM2:", 9600, "u", "p", 31}},
        {"interval 45", "COM2:\n9600\nu\np\n45\n", {L"COM2:", 9600, "u", "p", 45}},
        {"interval 3600", "COM2:\n9600\nu\np\n3600\n", {L"COM2:", 9600, "u", "p", 3600}},
        {"interval beyond 32 bits", "COM2:\n9600\nu\np\n99999999999\n", {L"COM2:", 9600, "u", "p", INT32_MAX}},
        {"interval with leading blanks", "COM2:\n9600\nu\np\n   120 s\n", {L"COM2:", 9600, "u", "p", 120}},
        {"baud with a trailing word", "COM2:\n9600 baud\n", {L"COM2:", 9600, "", "", 30}},
        {"baud without digits", "COM2:\nfast\n", {L"COM2:", 0, "", "", 30}},
        {"12-character port name", "ABCDEFGHIJKL\n", {L"ABCDEFGHI", 4800, "", "", 30}},
        {"9-character port name with CR LF", "ABCDEFGHI\r\n", {L"ABCDEFGHI", 4800, "", "", 30}},
        {"port cut before trimming", "COM3:    XYZ\n", {L"COM3:", 4800, "", "", 30}},
        {"40-character login",
         "COM2:\n9600\n" + std::string(35, 'L') + "TAIL5\nsecret\n",
         {L"COM2:", 9600, std::string(35, 'L'), "secret", 30}},
        {"login cut before trimming",
         "COM2:\n9600\nabc" + std::string(32, ' ') + "xyz\n" + "pw" + std::string(33, ' ') + "x\n",
         {L"COM2:", 9600, "abc", "pw", 30}},
        {"three value lines only", "COM4:\n38400\nuser\n", {L"COM4:", 38400, "user", "", 30}},
        {"a sixth and seventh line are ignored",
         "COM2:\n9600\nu\np\n45\n1200\nCOM9:\n",
         {L"COM2:", 9600, "u", "p", 45}},
        {"comments between values", "#port\nCOM2:\n\n#baud\n9600\n#\nu\n\np\n#x\n45", {L"COM2:", 9600, "u", "p", 45}},
        {"CR LF line ends", "COM2:\r\n9600\r\nuser\r\nsecret\r\n45\r\n", {L"COM2:", 9600, "user", "secret", 45}},
        {"last line without a line end", "COM2:\n9600\nuser\nsecret\n45", {L"COM2:", 9600, "user", "secret", 45}},
        {"trailing blanks go", "COM2:  \n9600  \nuser   \nsecret \r\n45  \n", {L"COM2:", 9600, "user", "secret", 45}},
        {"trailing tabs stay", "COM2:\t\n9600\t\nuser\t\nsecret\t \r\n45\t\n", {L"COM2:\t", 9600, "user\t", "secret\t", 45}},
        {"leading blanks stay", "  COM2:\n 9600\n user\n  pw\n 45\n", {L"  COM2:", 9600, " user", "  pw", 45}},
        // The first 143 characters are one line, the last 7 with the line end the next.
        {"a 150-character line in place of the login",
         "COM2:\n9600\n" + line150 + "\n45\n",
         {L"COM2:", 9600, line150.substr(0, 35), line150.substr(143), 45}},
        {"a 143-character line then its CR LF",
         "COM2:\n9600\n" + line150.substr(0, 143) + "\r\nsecret\n45\n",
         {L"COM2:", 9600, line150.substr(0, 35), "secret", 45}},
        {"byte-order mark", "\xEF\xBB\xBF" "COM5:\n9600\n", {L"COM5:", 9600, "", "", 30}},
        // Only a mark at the very start is skipped; one inside a value is text.
        {"U+FEFF inside a login", "COM5:\n9600\nab\xEF\xBB\xBF" "cd\n", {L"COM5:", 9600, "ab\xEF\xBB\xBF" "cd", "", 30}},
        {"non-ASCII text", "C\xC3\x96M1:\n9600\nJ\xC3\xBCrgen\n\xE2\x82\xAC\xF0\x9F\x98\x80\n",
         {L"C\u00D6M1:", 9600, "J\xC3\xBCrgen", "\xE2\x82\xAC\xF0\x9F\x98\x80", 30}},
        // 34 ASCII bytes leave no room for the two bytes of the umlaut.
        {"login cut at 35 bytes inside a character",
         "COM2:\n9600\n" + std::string(34, 'a') + "\xC3\xBC" + "b\nsecret\n",
         {L"COM2:", 9600, std::string(34, 'a'), "secret", 30}},
        {"35 two-byte characters keep 17",
         "COM2:\n9600\nu\n" + [] { std::string s; for (int i = 0; i < 35; ++i) s += "\xC3\xA9"; return s; }() + "\n",
         {L"COM2:", 9600, "u", [] { std::string s; for (int i = 0; i < 17; ++i) s += "\xC3\xA9"; return s; }(), 30}},
        {"invalid bytes become U+FFFD", "C\xFFM\xC3\n9600\nx\x80y\n",
         {L"C\uFFFDM\uFFFD", 9600, "x\xEF\xBF\xBDy", "", 30}},
    };
    for (const Row& row : rows) {
        // The fixture is set up once per test, not per row, so without this a short file would
        // show values from the row before.
        SetUp();
        EXPECT_EQ(Load(row.contents), row.expected) << row.name;
    }
}

TEST_F(SettingsFile, CrLfAndLfGiveTheSameValues) {
    const std::string lf = "# Vestrel\nCOM2: \n 19200\nuser name\npass word \n 90 \n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Values fromLf = Load(lf);
    // Without a fresh start the second load would pass even if it stored nothing, because the
    // first load's values would still be there.
    SetUp();
    EXPECT_EQ(Load(crlf), fromLf);
    // Guards against both line-end forms being read wrongly in the same way.
    EXPECT_EQ(fromLf, (Values{L"COM2:", 19200, "user name", "pass word", 90}));
}

TEST_F(SettingsFile, AValueTheFileDoesNotGiveKeepsWhatWasThere) {
    std::strcpy(settings.password, "earlier");
    // Neither 77 nor the password is a default, so the test can tell a value left alone from one
    // reset to its default.
    settings.reportInterval = 77;
    EXPECT_EQ(Load("COM4:\n38400\nuser\n"), (Values{L"COM4:", 38400, "user", "earlier", 77}));
}

// Reads in pieces of any size must not split a character, a byte-order
// mark or a CR LF into something else.
TEST_F(SettingsFile, ReadsSplitAnywhereGiveTheSameValues) {
    // Holds a byte-order mark, characters of two, three and four bytes, and an empty line between
    // CR LF pairs. A chunk of 1 splits each of these, while 4096 delivers the whole file in one
    // read.
    const std::string contents =
        "\xEF\xBB\xBF# comment\r\nC\xC3\x96M\xE2\x82\xAC:\r\n9600\r\n\xF0\x9F\x98\x80" "user\r\n"
        "p\xC3\xA4ss\r\n\r\n120\r\n";
    const Values expected = {L"C\u00D6M\u20AC:", 9600, "\xF0\x9F\x98\x80user", "p\xC3\xA4ss", 120};
    for (size_t chunk : {1, 2, 3, 5, 7, 4096}) {
        SetUp();
        fake.readChunk = chunk;
        EXPECT_EQ(Load(contents), expected) << "chunk " << chunk;
    }
}

TEST_F(SettingsFile, ACharacterBeyondTheBasicPlaneIsKept) {
    Values v = Load("\xF0\x9F\x9B\xB0:\n");
    if (sizeof(wchar_t) == 4) {
        EXPECT_EQ(v.portName, std::wstring(1, static_cast<wchar_t>(0x1F6F0)) + L":");
    } else {
        // A 16-bit wchar_t needs a surrogate pair: 0x1F6F0 less 0x10000 is 0xF6F0, whose upper
        // bits give 0xD800 + 0x3D and whose low ten bits give 0xDC00 + 0x2F0.
        EXPECT_EQ(v.portName, std::wstring({static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDEF0), L':'}));
    }
}

TEST_F(SettingsFile, APathThatDoesNotFitIsAMissingFile) {
    // 252 characters of directory, 12 of file name and the terminator make 265, over the limit of
    // 260. The file does exist under that path, so the defaults and the missing open event show
    // that no open was tried, not even with a shortened path.
    fake.exeDirectory = L"/" + std::wstring(250, L'd') + L"/";
    fake.files[Path()] = "COM9:\n";
    LoadSettings();
    EXPECT_EQ(Current(), kDefaults);
    EXPECT_TRUE(FakeEvents("open file").empty());

    // The longest directory that still fits takes the file.
    SetUp();
    fake.exeDirectory = L"/" + std::wstring(245, L'd') + L"/";  // 247 + 12 + terminator = 260
    fake.files[Path()] = "COM9:\n";
    LoadSettings();
    EXPECT_EQ(Current().portName, L"COM9:");
}

// Once the five values are taken nothing more is read: a file that goes on
// for ever (or for megabytes) costs no more than its first lines.
TEST_F(SettingsFile, ReadingStopsOnceTheFiveValuesAreTaken) {
    struct Row {
        const char* name;
        std::string head;  // everything that must be read
        Values expected;
    };
    const Row rows[] = {
        {"five lines", "COM2:\n9600\nuser\nsecret\n45\n", {L"COM2:", 9600, "user", "secret", 45}},
        {"comments before and between", "# a\n\nCOM2:\r\n#b\r\n9600\r\nu\r\np\r\n\r\n60\r\n",
         {L"COM2:", 9600, "u", "p", 60}},
        // The fifth value line is a piece of a long line: it ends there.
        {"a long fifth line", "COM2:\n9600\nu\np\n" + std::string(143, '7'),
         {L"COM2:", 9600, "u", "p", INT32_MAX}},
    };
    // Starts with a further value line, which would show up if the loader took more than five, and
    // goes on for a megabyte so that reading to the end would be plain in the count.
    const std::string tail = "COM9:\n" + std::string(1 << 20, 'x');
    for (const Row& row : rows) {
        SetUp();
        // One byte a read: the count of reads is the count of bytes taken.
        fake.readChunk = 1;
        EXPECT_EQ(Load(row.head + tail), row.expected) << row.name;
        EXPECT_EQ(fake.fileReads, static_cast<int>(row.head.size())) << row.name;
    }
    // Fewer than five values: read to the end, and one read more gives none.
    SetUp();
    fake.readChunk = 1;
    const std::string shortFile = "COM2:\n9600\n#x\n";
    EXPECT_EQ(Load(shortFile), (Values{L"COM2:", 9600, "", "", 30}));
    // The extra read is the one that returns nothing and so reveals the end of the file.
    EXPECT_EQ(fake.fileReads, static_cast<int>(shortFile.size()) + 1);
}

TEST(TrimLineEnd, RemovesBlanksCrAndLfFromTheEndOnly) {
    struct Row {
        const wchar_t* text;
        const wchar_t* trimmed;
    };
    // Trimming stops at the first character from the end that is not a blank, CR or LF. A tab
    // therefore stays and shields what stands before it, and a text made up of such characters
    // becomes empty.
    const Row rows[] = {
        {L"", L""},           {L"   ", L""},           {L"\r\n", L""},          {L"abc", L"abc"},
        {L" a b \r\n", L" a b"}, {L"x\t \n", L"x\t"},     {L"x \r \n \r", L"x"},   {L"\ty", L"\ty"},
    };
    for (const Row& row : rows) {
        // The function shortens the text in place and returns the same pointer, so each literal is
        // first copied into a writable array.
        wchar_t text[32];
        std::wcscpy(text, row.text);
        EXPECT_EQ(TrimLineEnd(text), text);
        EXPECT_STREQ(text, row.trimmed);
    }
}

}  // namespace
