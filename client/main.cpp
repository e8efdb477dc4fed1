// nv-client: the command-line tunnel client.
#include <csignal>

#include "client/clientapp/startup/process_values.h"
#include "client/clientapp/startup/run.h"
#include "client/config/args.h"
#include "common/log.h"
#include "common/net/socket.h"

int main(int argc, char** argv) {
  // A reader of our output that went away (the application quit, `| head`) must not end the
  // tunnel: writes to it fail with EPIPE instead, and the log stops writing there.
  std::signal(SIGPIPE, SIG_IGN);
  nv::net::RaiseOpenFileLimit();
  nv::clientapp::InitProcessValues();
  nv::config::SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  if (nv::Error err = nv::clientapp::Run()) {
    std::string note = nv::clientapp::FatalNote();
    if (note.empty()) nv::log::Fatal(err.Message());
    nv::log::Print(err.Message());
    nv::log::Fatal(note);
  }
  return 0;
}
