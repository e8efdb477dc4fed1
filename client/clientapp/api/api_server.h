// A small HTTP/1.1 server for the loopback API: exact-path routing, one task per connection,
// keep-alive, and a request context that ends when the caller goes away. Requests are parsed by
// Beast over our StreamConn; malformed requests get 400, oversize headers 431, oversize bodies
// 413, and nothing a client sends can stop the server.
//
// Browser guard: the API may run work on the caller's behalf (/reach fetches sites past the
// tunnel) and shows per-site usage, so requests a web page could make are refused with 403:
// any request carrying Origin or Sec-Fetch-* headers, and, on a loopback listener, any Host
// that is not an IP literal or "localhost" (DNS rebinding). Programs (the application, curl)
// send neither.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/net/socket.h"
#include "common/rt/context.h"

namespace nv::clientapp {

struct APIRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw text after '?', empty when none
  // Done when the caller disconnects or the server closes.
  rt::ContextPtr ctx;
  // The first value of a query parameter, decoded; empty when absent.
  std::string QueryValue(std::string_view name) const;
};

struct APIResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

using APIHandler = std::function<APIResponse(const APIRequest&)>;

struct APIServerLimits {
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 64 * 1024;  // bodies are read and ignored
  // A new connection must deliver its first request head within headerTimeout; a kept-alive one
  // may wait idleTimeout for its next request, whose head then has headerTimeout from its
  // first byte. The body and the answer get idleTimeout.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration idleTimeout = std::chrono::seconds(120);
  // At the limit, the connection idle the longest (waiting for or reading a request, no
  // handler running) is closed to make room; only when every one is busy is the newcomer
  // turned away. Idle connections held open cannot lock the application out.
  int maxConns = 256;
};

class APIServer {
 public:
  explicit APIServer(std::unique_ptr<net::TcpListener> ln, APIServerLimits limits = {});
  ~APIServer();  // closes and waits
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Registers a handler for one exact path. Call before Serve.
  void Handle(std::string path, APIHandler h);
  // Accepts until Close; then returns ErrClosed. Failed accepts are retried after a pause.
  Error Serve();
  // Stops accepting, closes open connections and waits for their tasks. Idempotent.
  void Close();
  net::Addr Addr() const { return addr_; }
  // Connections waiting for their next request: the ones a new connection at the limit may
  // push out.
  int IdleConnections();

 private:
  // One open connection: idleSeq orders idle connections by when they became idle (0: a
  // handler runs).
  struct Slot {
    std::shared_ptr<net::FdConn> conn;
    uint64_t idleSeq = 0;
  };
  void Admit(std::shared_ptr<net::FdConn> c);
  bool EvictOldestIdle();  // under mu_
  void SetIdle(uint64_t id, bool idle);
  void ServeConn(uint64_t id, std::shared_ptr<net::FdConn> c);
  APIResponse Dispatch(const APIRequest& req) const;

  std::unique_ptr<net::TcpListener> ln_;
  APIServerLimits limits_;
  net::Addr addr_;
  bool loopback_ = false;
  std::map<std::string, APIHandler> routes_;
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, Slot> conns_;
  uint64_t nextID_ = 0;
  uint64_t idleSeq_ = 0;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace nv::clientapp
