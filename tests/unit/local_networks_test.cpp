/*
 * Builds a veth pair in a private network namespace and checks which IPv4 networks the platform
 * call reports there, including mask, broadcast and membership results.
 */
#include "platform/local_networks.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TEST(local_networks, adapters_that_are_up_and_not_loopback)
{
    std::string why;
    // Must come first, so that the links and addresses below are created inside the namespace.
    ASSERT_TRUE(netns::enter_private_network(&why)) << why;
    ASSERT_TRUE(sh("ip link add up0 type veth peer name down0"));
    ASSERT_TRUE(sh("ip addr add 10.9.0.1/24 dev up0"));
    ASSERT_TRUE(sh("ip addr add 10.9.2.5/16 dev up0"));
    // down0 gets an address but is not brought up, so only the two addresses on up0 are expected.
    ASSERT_TRUE(sh("ip addr add 10.9.1.1/24 dev down0"));
    ASSERT_TRUE(sh("ip link set up0 up"));

    std::vector<platform::ipv4_network> found;
    ASSERT_EQ(platform::local_ipv4_networks(found), 0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, 0x0a090001u);
    EXPECT_EQ(found[0].mask, 0xffffff00u);
    EXPECT_EQ(found[0].broadcast(), 0x0a0900ffu);
    EXPECT_EQ(found[1].address, 0x0a090205u);
    EXPECT_EQ(found[1].broadcast(), 0x0a09ffffu);
    EXPECT_TRUE(found[0].holds(0x0a090007u));
    EXPECT_FALSE(found[0].holds(0x0a090107u));
}
