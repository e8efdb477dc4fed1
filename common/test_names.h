// Test-only: readable names for table-driven GoogleTest cases whose parameter has a `name`, so
// ctest and the test log show "Frames/ConnBadInput.Fails/zero_length" instead of an index or a
// byte dump of the parameter.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nv {

// Name generator for INSTANTIATE_TEST_SUITE_P: the case's own name.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace nv
