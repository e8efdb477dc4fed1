// The package-level names compile against the same Host methods (no behaviour of their own).
#include "client/tun/api.h"

#include <gtest/gtest.h>

namespace nv::tun {
namespace {

TEST(Api, InvalidInputFailsBeforeAnyCommand) {
  EXPECT_EQ(RemoveClientIPv6("utun50", "10.0.0.2/24").Message(),
            "invalid IPv6 CIDR \"10.0.0.2/24\"");
  EXPECT_EQ(ConfigureInterface("utun50", "bad", "10.7.0.1", "", "").Message(),
            "parse cidr: invalid CIDR address: bad");
  EXPECT_FALSE(RepairRoutes("", "h", "1.1.1.1", "en0"));
}

}  // namespace
}  // namespace nv::tun
