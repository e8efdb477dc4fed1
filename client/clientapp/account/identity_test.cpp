/*
 * Checks the client id, computer name and revision rules through the forms that take their input
 * as arguments, so the expected values do not depend on the machine. StableClientID reads the real
 * host name, so it is checked just for repeating itself and for its length.
 */
#include "client/clientapp/account/identity.h"

#include <gtest/gtest.h>

#include <optional>

namespace nv::clientapp {
namespace {

// Expected values computed independently (Python hashlib + urlsafe_b64encode, '=' stripped).
TEST(Identity, StableClientIDHashesTheHostName) {
  EXPECT_EQ(StableClientIDFor("example-host"), "jx8EZvxBuxU");
  EXPECT_EQ(StableClientIDFor(""), "47DEQpj8HBQ");
  EXPECT_EQ(StableClientID(), StableClientID());
  // Eight bytes are 64 bits, which take 11 characters at 6 bits each.
  EXPECT_EQ(StableClientID().size(), 11u);
}

TEST(Identity, ComputerNameAndRevisionRules) {
  struct Case {
    std::string platform;
    std::optional<std::string> host;
    std::string want;
  };
  const Case cases[] = {
      {"Anna's Mac", "anna-host", "Anna's Mac"},
      {"", "anna-host.local", "anna-host"},
      {"", "anna-host", "anna-host"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computerNameFrom(c.platform, c.host), c.want) << c.platform << "/" << c.host.value_or("-");
  }
  EXPECT_EQ(buildRevisionFrom("0123456789abcdef"), "0123456");
  EXPECT_EQ(buildRevisionFrom("012345"), "");
}

}  // namespace
}  // namespace nv::clientapp
