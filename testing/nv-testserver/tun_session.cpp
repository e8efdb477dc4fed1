/*
 * Relays packets between client connections and a TUN device. Serve sends a connection its
 * assignment, makes it the current session and writes its packets to the device, while a device
 * thread sends the device's packets back to whichever session is current. Both directions meet in
 * forwardQueued, where sendMu_ keeps packet order; mu_ guards the current session, the assignment,
 * the scripted refusal and the reports. Command changes that state, from the control socket or a
 * direct call, and the HTTP listener adds posted reports to the same list. With a pool configured,
 * sessions go to it and it sees commands first.
 */
#include "testing/nv-testserver/tun_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/tun/device.h"
#include "common/gofmt.h"
#include "platform/runner.h"

namespace nv::testserver {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The leading zero byte is what marks a control frame; an IP packet can't start with it, because
// its first four bits hold the version.
std::string Control(const char* word) { return std::string(1, '\0') + word; }

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the backslash is added here and the character follows below, so a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<int>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::shared_ptr<TUNServer>> TUNServer::Start(TUNServerConfig cfg) {
  std::shared_ptr<TUNServer> s(new TUNServer(std::move(cfg)));
  // The assign command replaces this copy while the server runs; cfg_ keeps the configured text.
  s->assignment_ = s->cfg_.assignment;
  if (!s->cfg_.pool.empty()) {
    auto p = TUNPool::Parse(s->cfg_.pool, s->cfg_.log);
    if (!p.ok()) return p.error();
    s->pool_ = *p;
  }
  if (!s->cfg_.device.empty()) {
    auto d = tun::Create(s->cfg_.device);
    if (!d.ok()) return Error::Wrap("tun device", d.error());
    s->dev_ = *d;
    platform::ExecRunner run(platform::ExecOptions{.map_macos_tools = false});
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", s->cfg_.device_cidr, "dev", s->dev_->Name()},
             {"link", "set", s->dev_->Name(), "up"}}) {
      auto r = run.Run(platform::Command{.name = "ip", .args = args});
      if (r.err) return Errorf("ip {}: {}: {}", args[0], r.err.Message(), r.output);
    }
    // The thread gets a raw pointer on purpose: a shared_ptr copy would keep the server alive
    // while the thread runs, so the destructor that ends the thread could not start.
    s->devThread_ = std::thread([p = s.get()] { p->deviceReader(); });
    s->Log("tun: device " + s->dev_->Name() + " " + s->cfg_.device_cidr);
  }
  return s;
}

TUNServer::~TUNServer() {
  // Each source a thread blocks on is shut before that thread is joined; in the other order the
  // join could wait for ever, for example on a thread still in accept4.
  stopping_ = true;
  if (dev_) dev_->Close();
  if (devThread_.joinable()) devThread_.join();
  if (controlFd_ >= 0) ::shutdown(controlFd_, SHUT_RDWR), ::close(controlFd_);
  if (controlThread_.joinable()) controlThread_.join();
  if (http_) http_->Close();
  if (httpThread_.joinable()) httpThread_.join();
}

std::optional<std::string> TUNServer::TakeSignInRefusal() {
  std::lock_guard<std::mutex> l(mu_);
  auto r = std::move(refuseNext_);
  // Moving from an optional leaves it engaged with a moved-from string, so this reset is what
  // limits the refusal to one sign-in.
  refuseNext_.reset();
  return r;
}

void TUNServer::Serve(const tunnel::ConnPtr& conn, const std::string& peer,
                      const std::string& frame, const std::string& network,
                      const std::string& identity) {
  if (pool_) {
    pool_->Serve(conn, peer, network, identity);
    return;
  }
  std::string assignment;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the frame write below, which may block, runs without mu_ while assign is free
    // to replace the text.
    assignment = assignment_;
  }
  if (Error e = conn->WriteFrame(Bytes(assignment))) {
    Log("session " + peer + ": send assignment: " + e.Message());
    conn->Close();
    return;
  }
  if (assignment.starts_with("ERR:")) {
    Log("session " + peer + ": refused " + frame + ": " + EscapeForLog(assignment));
    (void)conn->ReadFrame();  // let the client read the refusal before the stream ends
    conn->Close();
    return;
  }
  tunnel::ConnPtr previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The new session is published before the old one is closed. When the old Serve reaches its
    // end it finds that current_ is no longer its own conn and leaves the newcomer in place.
    previous = current_;
    current_ = conn;
  }
  if (previous) previous->Close();
  Log("session " + peer + ": tun " + EscapeForLog(frame) + " → " + EscapeForLog(assignment));

  // Packets that arrive back to back go to the device in one write (see Device::WriteHeld);
  // what is held goes out before the reader waits.
  bool held = false;
  auto readStart = std::chrono::steady_clock::now();
  // Set when a packet held came after a wait: the link is not busy, and answers the kernel
  // gives at once (an echo reply, a TCP ACK) are sent from here once the held packets are
  // written (one thread wake-up less on their way). Under load the device reader is awake
  // anyway and sends them while this thread reads on.
  bool answer = false;
  auto flush = [&] {
    held = false;
    (void)dev_->Flush();
    if (answer) forwardQueued(kServeBatch);
    answer = false;
    // ReadFrame can call flush before it waits, so the clock starts again here; otherwise time
    // spent writing to the device would count as waiting for the peer.
    readStart = std::chrono::steady_clock::now();
  };
  for (;;) {
    // Packets taken before silent was set go out now instead of staying held until resume.
    if (held && silent_) flush();
    // Silence stops the reading as well, and resume is noticed within about 50 ms. A frame that
    // arrives in a read already under way when silent is set is dropped after the control check
    // below.
    while (silent_ && !conn->Done().Fired()) {
      conn->Done().Wait(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    }
    readStart = std::chrono::steady_clock::now();
    auto p = conn->ReadFrame(&held, flush);
    // With kBusyRead at 20 µs, a read of 5 µs found its frame at hand, while one of 300 µs waited
    // and makes its packet set answer.
    bool waited = std::chrono::steady_clock::now() - readStart > kBusyRead;
    if (!p.ok()) {
      Log("session " + peer + ": tun ended: " + p.error().Message());
      break;
    }
    std::string_view s = p->str();
    if (!s.empty() && s[0] == '\0') {
      // The explicit length 8 keeps the leading zero; a plain literal would end there and give an
      // empty prefix that matches every frame.
      if (s.starts_with(std::string_view("\0REPORT ", 8))) {
        {
          std::lock_guard<std::mutex> l(mu_);
          reports_.push_back("frame " + std::string(s.substr(8)));
        }
        Log("session " + peer + ": report frame recorded");
      }
      // Control frames, recognised or not, reach neither the packet counter nor the device.
      continue;
    }
    if (silent_) continue;
    toDevice_.fetch_add(1);
    if (dev_) {
      (void)dev_->WriteHeld(p->span());
      held = true;
      answer = answer || waited;
    }
  }
  if (held) flush();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (current_ == conn) current_ = nullptr;
  }
  conn->Close();
}

void TUNServer::deviceReader() {
  while (!stopping_) {
    if (dev_->WaitReadable()) return;
    if (!forwardQueued(0)) return;
  }
}

bool TUNServer::forwardQueued(int limit) {
  // Whoever holds sendMu_ reads and sends, so packets leave in the order the device gave them.
  std::unique_lock<std::mutex> sl(sendMu_, std::defer_lock);
  if (limit > 0) {
    // Serve must not block here, or it would stop taking the client's packets while another thread
    // sends. True only says that the device is still open, not that anything was sent.
    if (!sl.try_lock()) return true;  // the holder sends what is queued
  } else {
    sl.lock();
  }
  tunnel::ConnPtr c;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Picked once per call so that mu_ is free during the sending; a session that takes over
    // meanwhile gets packets from the next call on.
    c = current_;
  }
  // Packets go out in batches: one hand-over to the stream for what one read of a large
  // segment gave.
  std::vector<std::span<const uint8_t>> out;
  auto keep = [&](std::span<const uint8_t> p) {
    // Without a session, or while silent, packets are still read so that the device queue empties,
    // but they are neither counted nor sent.
    if (silent_ || !c) return;
    size_t k = out.size();
    // Buffers are added on first use and kept for later calls. Growing the outer vector moves the
    // inner vectors but not their heap storage, so spans already in out stay valid.
    if (devBufs_.size() <= k) devBufs_.emplace_back(tunnel::kMaxFrame);
    size_t n = std::min(p.size(), devBufs_[k].size());
    std::memcpy(devBufs_[k].data(), p.data(), n);
    fromDevice_.fetch_add(1);
    out.emplace_back(devBufs_[k].data(), n);
  };
  bool open = true;
  for (size_t taken = 0;;) {
    size_t want = kSendBatch;
    // With limit 64 and full reads the rounds ask for 48, then 16, then 0, which ends the loop.
    if (limit > 0) want = std::min(want, static_cast<size_t>(limit) - taken);
    if (want == 0) break;
    out.clear();
    auto r = dev_->TryReadMany(want, keep);
    taken += r.n;
    if (r.err) open = false;
    // keep adds to out only when there is a session, so c is not null here.
    if (!out.empty()) (void)c->WriteFrames(out);
    if (r.err || r.n < want) break;
  }
  return open;
}

std::string TUNServer::Command(const std::string& lineIn) {
  std::string line = lineIn;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  size_t sp = line.find(' ');
  // Without a space sp is npos and the whole line is the command. Only the first space splits, so
  // "assign ERR: no addresses" keeps "ERR: no addresses" as arg.
  std::string cmd = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (pool_) {
    if (auto r = pool_->Command(cmd, arg)) return *r;
  }
  std::unique_lock<std::mutex> l(mu_);
  tunnel::ConnPtr c = current_;
  if (cmd == "migrate" || cmd == "restart") {
    if (!c) return "err no session";
    // The write may block on the peer, so mu_ is released first; c keeps the connection object
    // alive if its session ends meanwhile.
    l.unlock();
    Error e = c->WriteFrame(Bytes(Control(cmd == "migrate" ? "MIGRATE" : "RESTART")));
    Log("control: " + cmd);
    return e ? "err " + e.Message() : "ok";
  }
  if (cmd == "drop") {
    if (!c) return "err no session";
    l.unlock();
    // current_ is left alone here, since Serve clears it when its read loop ends.
    c->Close();
    Log("control: drop");
    return "ok";
  }
  if (cmd == "silent" || cmd == "resume") {
    // The flag belongs to the server, not to a session: a later session still gets its assignment
    // and then hears nothing until resume.
    silent_ = cmd == "silent";
    Log("control: " + cmd);
    return "ok";
  }
  if (cmd == "refuse-signin") {
    refuseNext_ = arg.empty() ? "AUTH_ERR invalid or expired token" : arg;
    return "ok";
  }
  if (cmd == "assign") {
    // Affects later sessions only, as a running one already has its frame. A text starting with
    // "ERR:" refuses those sessions until the next assign.
    assignment_ = arg;
    return "ok";
  }
  if (cmd == "reports") {
    std::string out = std::to_string(reports_.size());
    for (const auto& r : reports_) out += "\n" + r;
    return out;
  }
  if (cmd == "status") {
    return fmt::format("session={} silent={} to_device={} from_device={} reports={}",
                       c ? "yes" : "no", silent_ ? "yes" : "no", toDevice_.load(),
                       fromDevice_.load(), reports_.size());
  }
  return "err unknown command " + EscapeForLog(cmd);
}

std::vector<std::string> TUNServer::Reports() const {
  std::lock_guard<std::mutex> l(mu_);
  return reports_;
}

Error TUNServer::ListenControl(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("control socket", errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= leaves room for the ending zero, which the copy below includes.
  if (path.size() >= sizeof(sa.sun_path)) {
    ::close(fd);
    return Errorf("control socket path too long: {}", path);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind fails on a path that exists, hence the unlink just before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 8) != 0) {
    // errno is saved before close, which could overwrite it.
    Error e = Error::FromErrno("control listen " + path, errno);
    ::close(fd);
    return e;
  }
  controlFd_ = fd;
  controlThread_ = std::thread([this, fd] { controlLoop(fd); });
  return {};
}

// One command per connection: read a line, write the reply and a newline, close.
void TUNServer::controlLoop(int fd) {
  while (!stopping_) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The line ends at a newline, at end of stream or at 4096 bytes, whichever comes first.
    std::string line;
    char ch;
    while (line.size() < 4096 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string reply = Command(line) + "\n";
    // A client that hung up gets nothing; without MSG_NOSIGNAL it would end the server.
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

Result<std::string> TUNServer::ListenHTTP(const std::string& addr) {
  auto l = net::TcpListener::Listen(addr);
  if (!l.ok()) return l.error();
  http_ = std::move(*l);
  // With port 0 the system picks the port, so the caller needs the bound address back.
  std::string bound = http_->LocalAddr().String();
  httpThread_ = std::thread([this] { httpLoop(); });
  return bound;
}

std::string TUNServer::httpAnswer(const std::string& method, const std::string& path,
                                  const std::string& body) {
  auto reply = [](int code, const char* reason, const std::string& type, const std::string& b) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        code, reason, type, b.size(), b);
  };
  std::string p = path.substr(0, path.find('?'));
  if (p == "/healthz") return reply(200, "OK", "text/plain", "ok\n");
  if (p == "/v1/servers" && method == "GET") {
    std::string list;
    for (const auto& s : cfg_.servers) list += (list.empty() ? "" : ",") + JSONString(s);
    return reply(200, "OK", "application/json", "{\"servers\":[" + list + "]}");
  }
  if (p == "/v1/metrics" && method == "POST") {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back("post " + body);
    return reply(200, "OK", "application/json", "{\"ok\":true}");
  }
  return reply(404, "Not Found", "text/plain", "not found\n");
}

void TUNServer::httpLoop() {
  for (;;) {
    auto c = http_->Accept();
    if (!c.ok()) return;
    auto conn = *c;
    std::thread([this, conn] {
      conn->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      std::string req;
      std::vector<uint8_t> buf(4096);
      size_t headEnd = std::string::npos;
      // The head may arrive in pieces, so the whole request is searched after each read. Without a
      // blank line by 64 KiB, end of stream or the deadline, the connection closes unanswered.
      while (headEnd == std::string::npos && req.size() < 65536) {
        auto r = conn->Read(buf);
        if (r.n == 0 && r.err) break;
        req.append(reinterpret_cast<char*>(buf.data()), r.n);
        headEnd = req.find("\r\n\r\n");
      }
      if (headEnd == std::string::npos) {
        conn->Close();
        return;
      }
      size_t length = 0;
      std::string head = req.substr(0, headEnd);
      // at stands on the newline before each header, which skips the request line. The \r left at
      // the end of h does not matter, because strtoul stops at it.
      for (size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
        std::string h = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
        if (strncasecmp(h.c_str(), "content-length:", 15) == 0) {
          // Capped at 1 MiB, which bounds what the body loop collects.
          length = std::min<size_t>(std::strtoul(h.c_str() + 15, nullptr, 10), 1 << 20);
        }
      }
      // Part of the body may have come with the head; the 4 skips the \r\n\r\n.
      std::string body = req.substr(headEnd + 4);
      while (body.size() < length) {
        auto r = conn->Read(buf);
        if (r.n == 0 && r.err) break;
        body.append(reinterpret_cast<char*>(buf.data()), r.n);
      }
      // For "GET /healthz HTTP/1.1" sp1 is 3 and sp2 is 12, so the path is the 8 characters from
      // index 4.
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string method = head.substr(0, sp1);
      std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string out = httpAnswer(method, path, body.substr(0, length));
      (void)net::WriteAll(*conn, Bytes(out));
      conn->Close();
    }).detach();
  }
}

}  // namespace nv::testserver
