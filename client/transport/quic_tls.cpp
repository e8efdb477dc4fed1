/*
 * Builds and configures the GnuTLS sessions that QUIC connections run their handshakes on, for
 * clients and for a server. A client session carries a shared context that the GnuTLS callbacks
 * find again through the connection: certificate verification leaves its error there, and the
 * ticket hook takes from it the cache and key to store under. A later session for the same key
 * loads that ticket and hands back the transport parameters saved beside it. The caller must
 * attach the context to the connection before the handshake runs, and keep it as long as the
 * session. The ticket and token stores lock internally, so connections can share them.
 */
#include "client/transport/quic_tls.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/net/socket.h"

namespace nv::transport::quic {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode, with the ciphers and groups QUIC's
// GnuTLS back-end supports.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error GnuTLSError(const char* op, int rv) { return Errorf("{}: {}", op, gnutls_strerror(rv)); }

// Borrows the string's bytes without copying, so s must outlive every use of the result. The
// const_cast is there only because gnutls_datum_t has no const form; the uses here are inputs that
// GnuTLS reads.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// Loads a DER chain and key into credentials (which take ownership of both).
Error SetKey(gnutls_certificate_credentials_t cred, const tlsconf::Certificate& c) {
  // Sized once up front, while n counts the entries really imported. The error paths release just
  // those n, because the entries after them were never initialised.
  std::vector<gnutls_pcert_st> pcerts(c.chain.size());
  size_t n = 0;
  for (const auto& der : c.chain) {
    auto d = Datum(der);
    int rv = gnutls_pcert_import_x509_raw(&pcerts[n], &d, GNUTLS_X509_FMT_DER, 0);
    if (rv < 0) {
      for (size_t i = 0; i < n; i++) gnutls_pcert_deinit(&pcerts[i]);
      return GnuTLSError("certificate", rv);
    }
    n++;
  }
  gnutls_privkey_t key;
  gnutls_privkey_init(&key);
  auto kd = Datum(c.private_key);
  int rv = gnutls_privkey_import_x509_raw(key, &kd, GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rv < 0) {
    gnutls_privkey_deinit(key);
    for (size_t i = 0; i < n; i++) gnutls_pcert_deinit(&pcerts[i]);
    return GnuTLSError("private key", rv);
  }
  // The null name list leaves GnuTLS to match this key by the names in the certificate itself.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(n), key);
  if (rv < 0) return GnuTLSError("certificate and key", rv);
  return Error();
}

// The roots the other TLS transports trust (OpenSSL's default verify paths): the file named by
// SSL_CERT_FILE, else OpenSSL's default bundle, and every folder of SSL_CERT_DIR (a
// colon-separated list), else OpenSSL's default folder. GnuTLS's own system trust reads
// neither variable, so the same places are loaded by name.
void SetDefaultTrust(gnutls_certificate_credentials_t cred) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  if (!file || !*file) file = X509_get_default_cert_file();
  struct stat st;
  // Load results are ignored here and for the folders below: a place that is missing or unreadable
  // just adds no roots. If none adds any, verification later fails for want of an issuer.
  if (::stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
    gnutls_certificate_set_x509_trust_file(cred, file, GNUTLS_X509_FMT_PEM);
  }
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  if (!dirs || !*dirs) dirs = X509_get_default_cert_dir();
  std::string list = dirs;
  // Walks the colon-separated list, with the end of the string closing the last piece. For "a:b"
  // the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop ends.
  // Empty pieces, as in "a::b" or after a trailing colon, are skipped below.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      gnutls_certificate_set_x509_trust_dir(cred, dir.c_str(), GNUTLS_X509_FMT_PEM);
    }
    start = end + 1;
  }
}

Error SetALPN(gnutls_session_t s, const std::vector<std::string>& protos, unsigned flags) {
  std::vector<gnutls_datum_t> d;
  // The datums point into protos, which is enough because GnuTLS copies the names into the session
  // during the call.
  for (const auto& p : protos) d.push_back(Datum(p));
  int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
  return rv < 0 ? GnuTLSError("alpn", rv) : Error();
}

// What the callbacks of one client connection need, since GnuTLS passes them only the session. It
// owns the credentials, which the session merely points to, so it must not be destroyed before the
// session is finished with. verifyErr stays empty unless VerifyPeer rejects the peer.
struct ClientCtx {
  gnutls_certificate_credentials_t cred = nullptr;
  std::optional<tlsconf::Settings> cfg;
  std::string verifyName;
  std::shared_ptr<TicketCache> cache;
  std::string cacheKey;
  Error verifyErr;
  ~ClientCtx() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Gives null when the session has no connection or the connection has no context yet. The cast is
// unchecked because tls_ctx is a void pointer, so this may be used only on connections whose
// tls_ctx came from NewClientSession.
ClientCtx* CtxOf(gnutls_session_t s) {
  QConn* c = QConn::FromSession(s);
  return c ? static_cast<ClientCtx*>(c->tls_ctx.get()) : nullptr;
}

// GnuTLS calls this during the handshake once the peer's certificate is in, and any nonzero return
// aborts the handshake. The chain and name check runs first, then the settings' own callback,
// which also runs when insecure_skip_verify is set, so pins still apply there. Each rejection
// after the context is found records its reason in verifyErr, because the abort itself carries no
// detail.
int VerifyPeer(gnutls_session_t s) {
  ClientCtx* ctx = CtxOf(s);
  if (!ctx) return -1;
  const bool verify = ctx->cfg && !ctx->cfg->insecure_skip_verify;
  if (verify) {
    unsigned status = 0;
    int rv = gnutls_certificate_verify_peers3(s, ctx->verifyName.c_str(), &status);
    // A negative rv means the check could not be carried out. A check that ran and found the
    // certificate wanting returns success with bits set in status, so both must be tested.
    if (rv < 0) {
      ctx->verifyErr = GnuTLSError("tls: certificate verification", rv);
      return -1;
    }
    if (status != 0) {
      gnutls_datum_t out{};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
      ctx->verifyErr = Errorf("tls: failed to verify certificate for {}: {}", ctx->verifyName,
                              out.data ? reinterpret_cast<const char*>(out.data) : "invalid");
      // The printed text is allocated by GnuTLS and belongs to the caller. It is freed only after
      // Errorf has formatted it into the message.
      gnutls_free(out.data);
      return -1;
    }
  }
  if (ctx->cfg && ctx->cfg->verify_connection) {
    tlsconf::ConnectionState st;
    st.version = tlsconf::kVersionTLS13;
    st.server_name = ctx->verifyName;
    unsigned n = 0;
    // The list belongs to the session and holds DER certificates, the peer's own first, so each is
    // copied into the state given to the callback.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    for (unsigned i = 0; i < n; i++) {
      st.peer_certificates.emplace_back(reinterpret_cast<const char*>(certs[i].data),
                                        certs[i].size);
    }
    gnutls_datum_t alpn{};
    // Fails when no protocol was agreed, which leaves negotiated_protocol empty for the callback
    // to judge.
    if (gnutls_alpn_get_selected_protocol(s, &alpn) == 0) {
      st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    }
    if (Error e = ctx->cfg->verify_connection(st)) {
      ctx->verifyErr = e;
      return -1;
    }
  }
  return 0;
}

// Runs after GnuTLS has processed a NewSessionTicket message, which in TLS 1.3 arrives after the
// handshake. A server may send several, and each one replaces the last under the same key. It
// returns 0 even when nothing could be stored, because a nonzero result would fail a working
// connection over a lost optimisation.
int TicketHook(gnutls_session_t s, unsigned htype, unsigned when, unsigned,
               const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST) return 0;
  ClientCtx* ctx = CtxOf(s);
  QConn* c = QConn::FromSession(s);
  if (!ctx || !c || !ctx->cache) return 0;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(s, &d) != 0) return 0;
  std::string ticket(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  std::string params;
  // 0-RTT data is sent before the server's new parameters arrive, so the client must work from the
  // remembered ones. If they are not available or do not fit the buffer, params stays empty and
  // the ticket is stored without them.
  if (auto* p = ngtcp2_conn_get_remote_transport_params(c->raw())) {
    uint8_t buf[256];
    auto n = ngtcp2_encode_transport_params(buf, sizeof buf,
                                            NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, p);
    if (n > 0) params.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  ctx->cache->Put(ctx->cacheKey, std::move(ticket), std::move(params));
  return 0;
}

int AntiReplayAdd(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; }

}  // namespace

// Dropping any old entry first keeps one entry per key, and the new one goes to the front as most
// recently used. With a capacity of 2, putting a, b and then c drops a.
void TicketCache::Put(const std::string& key, std::string ticket, std::string params) {
  std::lock_guard<std::mutex> l(mu_);
  lru_.remove_if([&](auto& e) { return e.first == key; });
  lru_.emplace_front(key, std::make_pair(std::move(ticket), std::move(params)));
  while (lru_.size() > cap_) lru_.pop_back();
}

std::optional<std::pair<std::string, std::string>> TicketCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      // splice relinks the node without copying it, so the hit becomes the front entry. The value
      // is returned as a copy and stays cached, so one ticket can serve several connections.
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  }
  return std::nullopt;
}

size_t TicketCache::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return lru_.size();
}

// Moves the origin to the front, creating it if needed, so that lru_.front() below is its entry in
// both cases. Tokens are kept oldest first: a 17th pushes out the first, and a fifth origin pushes
// out the one least recently stored to.
void TokenStore::Put(const std::string& origin, std::string token) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](auto& e) { return e.first == origin; });
  if (it == lru_.end()) {
    lru_.emplace_front(origin, std::vector<std::string>{});
  } else {
    lru_.splice(lru_.begin(), lru_, it);
  }
  auto& toks = lru_.front().second;
  toks.push_back(std::move(token));
  if (toks.size() > 16) toks.erase(toks.begin());
  while (lru_.size() > 4) lru_.pop_back();
}

// Hands out the newest token and removes it under the lock, so two connections cannot present the
// same one. An empty string means there is none. Popping does not change the order of origins;
// only Put does.
std::string TokenStore::Pop(const std::string& origin) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [o, toks] : lru_) {
    if (o == origin && !toks.empty()) {
      std::string t = std::move(toks.back());
      toks.pop_back();
      return t;
    }
  }
  return {};
}

std::vector<std::string> ClientALPN(const std::optional<tlsconf::Settings>& cfg) {
  std::vector<std::string> out;
  if (cfg) out = cfg->next_protos;
  // Appended last, so the settings' own protocols keep their place ahead of it. Without settings
  // it is the only offer.
  if (std::find(out.begin(), out.end(), kALPN) == out.end()) out.push_back(kALPN);
  return out;
}

Result<ClientTLS> NewClientSession(const std::optional<tlsconf::Settings>& cfg,
                                   const std::string& verifyName,
                                   std::shared_ptr<TicketCache> cache,
                                   const std::string& cacheKey, std::string* earlyParams) {
  // Returns before gnutls_init need no clean-up, because the context's destructor frees the
  // credentials. Once the session exists, errors must go through fail, which releases it.
  auto ctx = std::make_shared<ClientCtx>();
  ctx->cfg = cfg;
  ctx->verifyName = verifyName;
  ctx->cache = cache;
  ctx->cacheKey = cacheKey;
  gnutls_certificate_allocate_credentials(&ctx->cred);
  if (cfg && !cfg->insecure_skip_verify) {
    if (cfg->root_cas_pem.empty()) {
      SetDefaultTrust(ctx->cred);
    } else {
      auto d = Datum(cfg->root_cas_pem);
      int rv = gnutls_certificate_set_x509_trust_mem(ctx->cred, &d, GNUTLS_X509_FMT_PEM);
      if (rv < 0) return GnuTLSError("tls: root certificates", rv);
    }
  }
  // Only the first configured certificate is offered to the server.
  if (cfg && !cfg->certificates.empty()) {
    if (Error e = SetKey(ctx->cred, cfg->certificates.front())) return Error::Wrap("tls", e);
  }
  gnutls_certificate_set_verify_function(ctx->cred, VerifyPeer);

  gnutls_session_t s;
  // QUIC has no EndOfEarlyData message, as its packet types already mark where 0-RTT ends, so
  // GnuTLS must neither send nor expect one.
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return GnuTLSError("tls: init", rv);
  auto fail = [&](Error e) -> Result<ClientTLS> {
    gnutls_deinit(s);
    return e;
  };
  // Hooks the session up to ngtcp2, which then receives the traffic secrets and carries the
  // handshake messages in QUIC packets instead of TLS records.
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return fail(Error::New("tls: quic set-up failed"));
  }
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) {
    return fail(GnuTLSError("tls: priority", rv));
  }
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ctx->cred)) < 0) {
    return fail(GnuTLSError("tls: credentials", rv));
  }
  if (Error e = SetALPN(s, ClientALPN(cfg), 0)) return fail(e);
  // The name goes into SNI only when it is a name; an IP literal is checked, never sent.
  if (!verifyName.empty() && !net::IsIPLiteral(verifyName)) {
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, verifyName.data(), verifyName.size());
  }
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     TicketHook);
  if (cache) {
    if (auto t = cache->Get(cacheKey)) {
      auto d = Datum(t->first);
      // earlyParams is written only when GnuTLS accepted the ticket, so the caller never gets
      // parameters without the session they belong to. If the ticket is refused, the handshake
      // simply runs in full.
      if (gnutls_session_set_data(s, d.data, d.size) == 0 && earlyParams) {
        *earlyParams = t->second;
      }
    }
  }
  return ClientTLS{s, ctx};
}

// Lets a caller replace a bare handshake failure with the reason VerifyPeer recorded. It returns
// an empty error when there is no context or verification did not object.
Error VerificationError(QConn& c) {
  auto* ctx = static_cast<ClientCtx*>(c.tls_ctx.get());
  return ctx ? ctx->verifyErr : Error();
}

Result<std::shared_ptr<ServerTLS>> ServerTLS::New(const ServerTLSConfig& cfg) {
  // Each resource goes straight into the object, whose destructor copes with those not yet
  // created, so an early return frees what was made so far.
  std::shared_ptr<ServerTLS> t(new ServerTLS());
  t->early_ = cfg.accept_early_data;
  gnutls_certificate_allocate_credentials(&t->cred_);
  if (Error e = SetKey(t->cred_, cfg.certificate)) return e;
  // One key for the whole server: a ticket issued on one connection can be opened on the next. A
  // new ServerTLS makes a new key, so tickets from an earlier one no longer resume.
  int rv = gnutls_session_ticket_key_generate(&t->ticket_key_);
  if (rv < 0) return GnuTLSError("ticket key", rv);
  if ((rv = gnutls_anti_replay_init(&t->anti_replay_)) < 0) return GnuTLSError("anti-replay", rv);
  gnutls_anti_replay_set_add_function(t->anti_replay_, AntiReplayAdd);
  return t;
}

ServerTLS::~ServerTLS() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  // The key is wiped before its memory is released, since whoever holds it can open the tickets it
  // sealed.
  if (ticket_key_.data) gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
  gnutls_free(ticket_key_.data);
  if (anti_replay_) gnutls_anti_replay_deinit(anti_replay_);
}

// The session points to the credentials and anti-replay state here without owning them, so this
// object must outlive every session it creates. The caller owns the returned session.
Result<gnutls_session_t> ServerTLS::NewSession() {
  gnutls_session_t s;
  unsigned flags = GNUTLS_SERVER;
  if (early_) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return GnuTLSError("tls: init", rv);
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return e;
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    return fail(Error::New("tls: quic set-up failed"));
  }
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) {
    return fail(GnuTLSError("tls: priority", rv));
  }
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) < 0) {
    return fail(GnuTLSError("tls: credentials", rv));
  }
  if ((rv = gnutls_session_ticket_enable_server(s, &ticket_key_)) < 0) {
    return fail(GnuTLSError("tls: tickets", rv));
  }
  if (early_) {
    gnutls_anti_replay_enable(s, anti_replay_);
    // The QUIC-TLS standard requires this value in tickets that allow early data. The real limit
    // on 0-RTT bytes comes from QUIC's flow control.
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  }
  // With the mandatory flag, a client that does not offer this protocol fails the handshake
  // instead of continuing without one.
  if (Error e = SetALPN(s, {kALPN}, GNUTLS_ALPN_MANDATORY)) return fail(e);
  return s;
}

}  // namespace nv::transport::quic
