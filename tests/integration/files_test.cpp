// The executable's directory and reading files by wide-character paths.
#include <climits>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

std::wstring Wide(const std::string& utf8) {
    // Only for the test's own names: ASCII and the few letters below.
    std::wstring out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            out += static_cast<wchar_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            out += static_cast<wchar_t>(((c & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
                                        (static_cast<unsigned char>(utf8[i + 2]) & 0x3F));
            i += 2;
        }
    }
    return out;
}

TEST(FilesTest, ExecutableDirectoryEndsWithSeparator) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string expected(exe);
    expected.erase(expected.rfind('/') + 1);

    wchar_t directory[PATH_MAX];
    ASSERT_EQ(PlatformExecutableDirectory(directory, PATH_MAX), 1);
    EXPECT_EQ(std::wstring(directory), Wide(expected));

    // Exactly the room for the directory and its terminator, then one less.
    size_t needed = Wide(expected).size() + 1;
    EXPECT_EQ(PlatformExecutableDirectory(directory, needed), 1);
    EXPECT_EQ(PlatformExecutableDirectory(directory, needed - 1), 0);
}

// settings.ini may sit in a directory whose name is not ASCII.
TEST(FilesTest, ReadsFileByWidePathToTheEnd) {
    ScratchDirectory scratch = MakeScratch();
    ASSERT_FALSE(scratch.path.empty());
    std::string directory = scratch.path + "/Настройки ünd €";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string path = directory + "/settings.ini";
    std::string contents(10000, 'x');
    contents += "\nCOM1:\n";
    ASSERT_TRUE(WriteFile(path, contents));

    FileHandle file = PlatformOpenFile(Wide(path).c_str());
    ASSERT_NE(file, kNoFile);
    std::string read;
    char area[4096];
    long n;
    int reads = 0;
    while ((n = PlatformReadFile(file, area, sizeof area)) > 0 && reads++ < 100) read.append(area, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(read, contents);
    PlatformCloseFile(file);

    EXPECT_EQ(PlatformOpenFile(Wide(directory + "/missing.ini").c_str()), kNoFile);
    RemoveScratch(scratch);
}

}  // namespace
