/*
 * Checks SplitCSV against a table of inputs: trimming, dropped empty pieces, blank input and a
 * single item.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <utility>

namespace nv {
namespace {

TEST(SplitCSV, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"10.0.0.0/8, 192.168.0.0/16", {"10.0.0.0/8", "192.168.0.0/16"}},
      {" a ,, b ,\t,c\n", {"a", "b", "c"}},
      {"", {}},
      {" , ,", {}},
      {"single", {"single"}},
  };
  // Printing the input tells which row failed, as the rows have no names.
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitCSV(in), want) << in;
}

}  // namespace
}  // namespace nv
