// nv-client: the command-line tunnel client.
#include <sys/prctl.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "client/clientapp/startup/process_values.h"
#include "client/clientapp/startup/run.h"
#include "client/config/args.h"
#include "client/config/flagset.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/memory.h"

int main(int argc, char** argv) {
  // The process holds the tunnel key, the session token and its renewals for its whole life,
  // copied through strings, parsers and library buffers that no list of regions could follow:
  // a crash leaves no core with them in, and no process of the same account may attach to
  // read them. Programs it runs start dumpable again (exec resets it).
  ::prctl(PR_SET_DUMPABLE, 0);
  // A reader of our output that went away (the application quit, `| head`) must not end the
  // tunnel: writes to it fail with EPIPE instead, and the log stops writing there.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: hundreds of connection workers at once would otherwise leave an
  // arena each behind them.
  nv::rt::LimitHeapArenas();
  nv::net::RaiseOpenFileLimit();
  nv::clientapp::InitProcessValues();
  nv::config::SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  if (nv::Error err = nv::clientapp::Run()) {
    // The listing that -h asked for is already on standard output: that was the whole answer.
    if (err.Is(nv::config::ErrHelp)) return 0;
    std::string note = nv::clientapp::FatalNote();
    std::string tail = nv::clientapp::FatalTail();
    if (note.empty() && tail.empty()) nv::log::Fatal(err.Message());
    nv::log::Print(err.Message());
    if (!note.empty()) nv::log::Print(note);
    // Our own fixed lines, so not through the log's escaping: that would print "\n".
    if (!tail.empty()) (void)!::write(STDERR_FILENO, tail.data(), tail.size());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
