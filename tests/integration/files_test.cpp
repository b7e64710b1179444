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

// Only a regular file is opened: a FIFO without a writer, /dev/zero through
// a link, a directory or a terminal would block, never end or not be text.
TEST(FilesTest, OnlyARegularFileOpens) {
    ScratchDirectory scratch = MakeScratch();
    ASSERT_FALSE(scratch.path.empty());
    const std::string fifo = scratch.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = scratch.path + "/zero";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string directory = scratch.path + "/directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string file = scratch.path + "/file";
    ASSERT_TRUE(WriteFile(file, "COM1:\n"));
    const std::string link = scratch.path + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    int descriptors = OpenDescriptorCount();
    // A blocking open of the FIFO would never return: bounded in a child.
    int code = RunInChild([&]() -> int {
        int before = OpenDescriptorCount();
        for (const std::string& path : {fifo, zero, directory, std::string("/dev/null"), std::string("/dev/tty")}) {
            if (PlatformOpenFile(Wide(path).c_str()) != kNoFile) return 1;
        }
        return OpenDescriptorCount() == before ? 0 : 2;
    }, 10000);
    EXPECT_EQ(code, 0) << "1: a file that is not regular was opened, 2: a refused one stayed open, -1: an open hung";
    for (const std::string& path : {file, link}) {
        FileHandle handle = PlatformOpenFile(Wide(path).c_str());
        ASSERT_NE(handle, kNoFile) << path;
        char area[16];
        EXPECT_EQ(PlatformReadFile(handle, area, sizeof area), 6) << path;
        PlatformCloseFile(handle);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    RemoveScratch(scratch);
}

}  // namespace
