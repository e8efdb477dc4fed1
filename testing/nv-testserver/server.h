// The test server: any number of listeners feeding one session handler. Each accepted
// connection gets its own thread for the transport handshake and the session.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/nv-testserver/listener.h"
#include "testing/nv-testserver/session.h"

namespace nv::testserver {

class Server {
 public:
  explicit Server(SessionConfig cfg) : cfg_(std::move(cfg)) {}
  ~Server() { Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on l at once. Returns the "listening <kind> <host:port>" line that the
  // program prints for it.
  std::string Serve(std::unique_ptr<Listener> l);
  // Stops accepting, closes every open session and waits for their threads.
  void Close();

 private:
  void AcceptLoop(Listener* l);
  void Handle(Listener* l, net::StreamConnPtr raw);

  const SessionConfig cfg_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> acceptors_;
  // Session threads are detached (a long-running server must not keep one handle per finished
  // session); Close waits until this count drops to zero.
  int running_ = 0;
  std::condition_variable idle_;
  std::condition_variable closing_;
  std::set<net::StreamConnPtr> open_;
};

}  // namespace nv::testserver
