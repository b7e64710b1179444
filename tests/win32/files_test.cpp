// The executable's directory and file reading of the Win32 layer, and
// settings.ini beside the executable read through them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shell/settings.h"

namespace {

std::wstring ModuleDirectory() {
    wchar_t module[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
    std::wstring path(module, length);
    // Adding 1 keeps the backslash, so callers can append a file name directly.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Creates the file or replaces an existing one, and returns true only if every byte was written.
// The handle is closed before returning, so the file can be opened or deleted afterwards.
bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

TEST(Win32Files, TheExecutablesDirectoryEndsInItsSeparatorAndMustFitWhole) {
    wchar_t path[MAX_PATH * 4];
    ASSERT_EQ(PlatformExecutableDirectory(path, MAX_PATH * 4), 1);
    std::wstring expected = ModuleDirectory();
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(std::wstring(path), expected);
    // Exactly the room it needs, then one unit less.
    EXPECT_EQ(PlatformExecutableDirectory(path, expected.size() + 1), 1);
    // Overwrites the earlier result, so that the null checked below must come from the refused
    // call.
    wmemset(path, L'x', MAX_PATH);
    EXPECT_EQ(PlatformExecutableDirectory(path, expected.size()), 0);
    EXPECT_EQ(path[0], L'\0');
}

TEST(Win32Files, ReadsARegularFileToItsEndAndRefusesEverythingElse) {
    std::wstring path = ModuleDirectory() + L"files_test_read.bin";
    // With a 1024-byte area the 3000 bytes arrive over several reads, the last of them not full.
    // The 'z' at the very end shows whether the tail was lost.
    std::string bytes(3000, 'a');
    bytes[2999] = 'z';
    ASSERT_TRUE(WriteBytes(path, bytes));
    FileHandle file = PlatformOpenFile(path.c_str());
    ASSERT_NE(file, kNoFile);
    std::string read;
    char area[1024];
    long count;
    // Bounds the loop, so a read that never reports the end fails the test instead of hanging it.
    int reads = 0;
    while ((count = PlatformReadFile(file, area, sizeof area)) > 0 && reads++ < 100) read.append(area, count);
    // Zero marks the end of the file, as distinct from the -1 of a failed read.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read, bytes);
    PlatformCloseFile(file);
    DeleteFileW(path.c_str());

    const std::wstring refused[] = {
        ModuleDirectory(),                           // a directory
        ModuleDirectory() + L"no_such_file.ini",     // missing
        L"NUL",                                      // a device
        L"",
    };
    for (const std::wstring& name : refused) {
        FileHandle other = PlatformOpenFile(name.c_str());
        EXPECT_EQ(other, kNoFile) << std::string(name.begin(), name.end());
        if (other != kNoFile) PlatformCloseFile(other);
    }
    EXPECT_EQ(PlatformReadFile(kNoFile, area, sizeof area), -1);
}

// The logic finds settings.ini beside the .exe and reads it as UTF-8.
TEST(Win32Files, SettingsAreReadFromBesideTheExecutableAsUtf8) {
    std::wstring path = ModuleDirectory() + L"settings.ini";
    // Covers a byte order mark, a comment line, CRLF endings, a blank at the end of the password
    // that must be dropped, and a last line without a line break. The space inside the password
    // has to stay.
    ASSERT_TRUE(WriteBytes(path,
                           "\xEF\xBB\xBF# beside the .exe\r\n"
                           "COM1:\r\n"
                           "9600\r\n"
                           "na\xC3\xAFve\r\n"
                           "p\xC3\xA4ss w\xC3\xB6rd \r\n"
                           "45"));
    settings = Settings();
    LoadSettings();
    // Deleted before the checks, so no later load finds it, including the second one in this test.
    DeleteFileW(path.c_str());
    EXPECT_STREQ(settings.portName, L"COM1:");
    EXPECT_EQ(settings.baudRate, 9600);
    EXPECT_STREQ(settings.login, "na\xC3\xAFve");
    EXPECT_STREQ(settings.password, "p\xC3\xA4ss w\xC3\xB6rd");
    EXPECT_EQ(settings.reportInterval, 45);

    // Resets the global settings, otherwise the values just loaded would pass for defaults; the
    // baud rate going from 9600 to 4800 shows the difference.
    settings = Settings();
    LoadSettings();  // no file: the defaults stay
    EXPECT_STREQ(settings.portName, L"COM1:");
    EXPECT_EQ(settings.baudRate, 4800);
    EXPECT_STREQ(settings.login, "");
}

}  // namespace
