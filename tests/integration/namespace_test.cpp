// The integration tests bind port 80 and make instance locks; they run in a
// private network namespace only, never loose on the machine.
#include <cstdlib>
#include <string>

#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

namespace {

class NamespaceGuard : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(getenv("VESTREL_IN_NAMESPACE"), nullptr)
            << "run these tests through ctest, or as: sh tests/integration/in_namespace.sh "
               "vestrel_integration_tests";
    }
};

const ::testing::Environment* const guard = ::testing::AddGlobalTestEnvironment(new NamespaceGuard);

TEST(NamespaceTest, OnlyLoopbackIsUp) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool loopbackUp = false;
    std::string others;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) {
            loopbackUp = true;
        } else {
            others += std::string(entry->ifa_name) + " ";
        }
    }
    freeifaddrs(list);
    EXPECT_TRUE(loopbackUp);
    EXPECT_EQ(others, "");
}

}  // namespace
