// The hooks of this build: each package the start-up drives is connected here once it is part
// of the build. Hooks left empty make their step fail with "... is not available in this build".
#include "client/clientapp/services.h"

namespace nv::clientapp {
namespace {

// The exit-node service of the client's platform refuses both operations.
const Error& ExitNodeNotSupported() {
  static const Error e = Error::New("exit-node: not supported on this platform");
  return e;
}

Services Build() {
  Services s;
  s.EnableExitNode = [](StartupState&) { return ExitNodeNotSupported(); };
  s.InstallClientRoutes = [](StartupState&) { return ExitNodeNotSupported(); };
  return s;
}

}  // namespace

const Services& BuiltServices() {
  static const Services services = Build();
  return services;
}

}  // namespace nv::clientapp
