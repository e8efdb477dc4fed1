// Test helper: a prober behind the session record's interface that does nothing; tests derive
// from it and override what they look at.
#pragma once

#include <string>
#include <vector>

#include "client/clientapp/api/status.h"

namespace nv::clientapp {

class StubProber : public StatusProber {
 public:
  void SetFrameSender(FrameSender) override {}
  void SetGatewayReportURL(const std::string&) override {}
  std::string ReportURL() override { return ""; }
  void ResetReportFailures() override {}
  void Tick() override {}
  Error FlushEvents(Duration) override { return Error(); }
  void RecordEvent(const std::string&, const std::string&) override {}
  std::vector<ProbeSample> LastProbes() override { return {}; }
};

}  // namespace nv::clientapp
