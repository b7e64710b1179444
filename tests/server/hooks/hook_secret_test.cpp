// A hook's secret sealed under the key file, the signature made with it, and
// what a hook's URL may be.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/hooks/hook_secret.h"
#include "server/hooks/http_post.h"

namespace {

// Checks that a hook's secret survives sealing and opening only under its own key, that a body's
// signature matches published vectors, and that key paths and URLs are judged by fixed rules. The
// fixture gives the tests that write key files a new directory under /tmp and removes it with its
// contents afterwards. It also starts libsodium first, as that library's other functions need. The
// remaining tests work on strings alone and touch no files.
struct KeyDir : ::testing::Test {
    std::string dir;
    void SetUp() override {
        ASSERT_EQ(sodium_init() >= 0, true);
        char pattern[] = "/tmp/vestrel-hook-key-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and it
        // holds the real directory name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST(HookSignature, IsTheHexHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(HookSignature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the hash's block is hashed first (RFC 4231, test case 6).
    EXPECT_EQ(HookSignature(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "sha256=60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST_F(KeyDir, TheKeyIsMadeOnceReadableByItsOwnerOnlyAndOpensWhatItSealed) {
    const std::string path = dir + "/store.db.hook-key";
    HookKey key, again;
    std::string error;
    EXPECT_EQ(LoadHookKey(path, 0, &key, &error), 0);  // not made unless asked
    ASSERT_EQ(LoadHookKey(path, 1, &key, &error), 1) << error;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file exists by now, so the same flag has to read it back; a key made anew would leave
    // older secrets unopenable.
    ASSERT_EQ(LoadHookKey(path, 1, &again, &error), 1) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.bytes), 32),
              std::string(reinterpret_cast<char*>(again.bytes), 32));

    const std::string sealed = SealHookSecret(key, "s3cret with spaces");
    EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
    EXPECT_NE(SealHookSecret(key, "s3cret with spaces"), sealed);  // a fresh nonce each time
    std::string secret;
    ASSERT_EQ(OpenHookSecret(key, sealed, &secret), 1);
    EXPECT_EQ(secret, "s3cret with spaces");

    // Another key file, a changed byte, or no hex at all: nothing opens.
    HookKey other;
    ASSERT_EQ(LoadHookKey(dir + "/other-key", 1, &other, &error), 1) << error;
    EXPECT_EQ(OpenHookSecret(other, sealed, &secret), 0);
    std::string changed = sealed;
    // Swapping the last digit for '0', or for '1' when it already is '0', keeps the length and
    // guarantees a difference.
    changed[changed.size() - 1] = changed.back() == '0' ? '1' : '0';
    EXPECT_EQ(OpenHookSecret(key, changed, &secret), 0);
    EXPECT_EQ(OpenHookSecret(key, "zz", &secret), 0);
    EXPECT_EQ(OpenHookSecret(key, "", &secret), 0);
}

TEST_F(KeyDir, AShortKeyFileIsRefusedNotUsed) {
    const std::string path = dir + "/short";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(path) << "tooshort";
    HookKey key;
    std::string error;
    EXPECT_EQ(LoadHookKey(path, 1, &key, &error), 0);
    EXPECT_NE(error.find("not a key"), std::string::npos) << error;
}

TEST(HookKeyPath, SitsBesideTheSqliteFileUnlessGiven) {
    StoreLocation sqlite;
    sqlite.sqlitePath = "/var/lib/vestrel/vestrel-server.db";
    StoreLocation postgres;
    postgres.postgresUrl = "postgresql://db/vestrel";
    EXPECT_EQ(HookKeyPath(sqlite, ""), "/var/lib/vestrel/vestrel-server.db.hook-key");
    EXPECT_EQ(HookKeyPath(postgres, ""), "/var/lib/vestrel/hook-key");
    EXPECT_EQ(HookKeyPath(postgres, "/etc/vestrel/key"), "/etc/vestrel/key");
}

TEST(IsHookUrl, TakesHttpAndHttpsWithAHostOnly) {
    struct Case {
        const char* url;
        int ok;
    } cases[] = {
        {"http://127.0.0.1:8080/hook", 1},
        {"https://example.org/a?b=c", 1},
        {"HTTPS://Example.org", 1},
        {"http://[::1]:9/", 1},
        {"ftp://example.org/", 0},
        {"file:///etc/passwd", 0},
        {"gopher://x", 0},
        {"example.org/hook", 0},
        {"http://", 0},
        {"http:///path", 0},
        {"http://:80/", 0},
        {"http://exa mple.org/", 0},
        {"http://example.org/\r\nX: y", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(IsHookUrl(c.url, &reason), c.ok) << c.url;
        // The reason is declared inside the loop, so text left by an earlier refusal cannot
        // satisfy this check.
        if (!c.ok) {
            EXPECT_FALSE(reason.empty()) << c.url;
        }
    }
}

}  // namespace
