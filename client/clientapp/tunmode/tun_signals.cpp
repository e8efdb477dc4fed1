// SIGINT, SIGTERM and SIGHUP as a channel: a handler writes the signal number to a pipe (the only
// async-signal-safe way out), and a task moves it onto the channel.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/clientapp/tunmode/tun_run.h"
#include "common/rt/thread_name.h"

namespace nv::clientapp {

namespace {

int g_sigPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_sigPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::shared_ptr<rt::Chan<int>> ShutdownSignals() {
  static std::shared_ptr<rt::Chan<int>> ch = [] {
    auto c = std::make_shared<rt::Chan<int>>(1);
    if (::pipe2(g_sigPipe, O_CLOEXEC) != 0) return c;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends the client as Ctrl-C does: with the host put back.
    ::sigaction(SIGHUP, &sa, nullptr);
    std::thread([c] {
      rt::NameThisThread("nv-signals");
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_sigPipe[0], &b, 1);
        if (n == 1) {
          c->TrySend(b);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
    return c;
  }();
  return ch;
}

}  // namespace nv::clientapp
