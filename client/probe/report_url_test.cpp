/*
 * Checks the gateway rewrite with a table of URL, gateway and expected result, covering both
 * rewritten URLs and those that must come back as they were.
 */
#include "client/probe/report_url.h"

#include <gtest/gtest.h>

namespace nv::probe {
namespace {

TEST(ReportURLViaGateway, RewritesOnlyPort7070) {
  struct Case {
    std::string raw, gw, want;
  };
  // The blank gateway trims to nothing, which disables the rewrite even on port 7070; the padded
  // URL loses its spaces although its port rules a rewrite out.
  const Case cases[] = {
      {"https://fleet.example:7070/x", "10.8.0.1", "http://10.8.0.1:7070/x"},
      {"https://fleet.example:7070", "10.8.0.1", "http://10.8.0.1:7070/v1/metrics"},
      {"https://fleet.example:7070/x?a=1", "10.8.0.1", "http://10.8.0.1:7070/x?a=1"},
      {"https://fleet.example:7070/x", "fd00::1", "http://[fd00::1]:7070/x"},
      {" https://fleet.example:443/x ", "10.8.0.1", "https://fleet.example:443/x"},
      {"https://fleet.example/x", "10.8.0.1", "https://fleet.example/x"},
      {"https://fleet.example:7070/x", " ", "https://fleet.example:7070/x"},
      {"", "10.8.0.1", ""},
      {"not a url", "10.8.0.1", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportURLViaGateway(c.raw, c.gw), c.want) << c.raw << " " << c.gw;
  }
}

}  // namespace
}  // namespace nv::probe
