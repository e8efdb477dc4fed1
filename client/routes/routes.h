// Managed routes: route sets a mesh network's coordination server pushes, installed with the
// system's route tool, plus the direct host route to the coordinator and a default-gateway read.
//
// Route records come from a server, so each is checked before it reaches a command line: the
// destination must be a CIDR or "default", the gateway empty or an IP address. A value that
// could be read as an option ("-interface", "-ifscope") never gets that far.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/runner.h"

namespace nv::routes {

struct ManagedRoute {
  std::string Dest;  // "dest": a CIDR; "0.0.0.0/0" or "default" is the default route
  std::string Via;   // "via": next-hop address; empty: through the TUN interface
  int Metric = 0;    // "metric": carried, not used here
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Error Apply(const std::vector<ManagedRoute>& routes) = 0;
  virtual Error Remove(const std::vector<ManagedRoute>& routes) = 0;
  virtual Result<std::vector<ManagedRoute>> Snapshot() = 0;
};

class darwinManager : public Manager {
 public:
  darwinManager(std::string tunName, platform::CommandRunner& runner)
      : tunName_(std::move(tunName)), runner_(runner) {}
  Error Apply(const std::vector<ManagedRoute>& routes) override;
  Error Remove(const std::vector<ManagedRoute>& routes) override;
  Result<std::vector<ManagedRoute>> Snapshot() override;

 private:
  std::string tunName_;
  platform::CommandRunner& runner_;
};

std::unique_ptr<Manager> New(const std::string& tunName,
                             platform::CommandRunner& runner = platform::DefaultRunner());
bool HasDefaultRoute(const std::vector<ManagedRoute>& routes);
// True when the destination (a CIDR) lies wholly in private or local address space: RFC 1918,
// shared (100.64/10), loopback, link-local, IPv6 unique-local, link-local and loopback. The
// default route and anything unparsable are not.
bool PrivateOnly(const std::string& dest);
// The interface the system would send to addr through (`route -n get addr`).
Result<std::string> InterfaceFor(const std::string& addr,
                                 platform::CommandRunner& runner = platform::DefaultRunner());
// The check applied to every route before it is used: "invalid managed route ...".
Error validateRoute(const ManagedRoute& r);

Error AddBypassRoute(const std::string& coordIP, const std::string& physicalGW,
                     const std::string& iface,
                     platform::CommandRunner& runner = platform::DefaultRunner());
void RemoveBypassRoute(const std::string& coordIP,
                       platform::CommandRunner& runner = platform::DefaultRunner());
struct Gateway {
  std::string gateway, iface;
};
Result<Gateway> DefaultGateway(platform::CommandRunner& runner = platform::DefaultRunner());
platform::CommandResult run(platform::CommandRunner& runner, const std::string& name,
                            const std::vector<std::string>& args);

}  // namespace nv::routes
