// The session loop's name for the prober's gateway URL rewrite.
#pragma once

#include "client/probe/report_url.h"

namespace nv::clientapp {

using probe::ReportURLViaGateway;

}  // namespace nv::clientapp
