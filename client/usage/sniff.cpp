// The Tracker's client-hello reassembly: TLS records over TCP segments and QUIC version 1
// Initial CRYPTO frames, each bounded to maxHelloBytes per handshake and maxHellos handshakes.
#include <algorithm>

#include "client/usage/tracker.h"

namespace nv::usage {
namespace {

// The protocol number leads, so a TCP connection and a QUIC one between the same addresses and
// ports keep separate entries in hellos_.
std::string helloKey(const packet& p) {
  return std::to_string(p.proto) + "|" + p.srcIP + "|" + std::to_string(p.srcPort) + "|" +
         p.dstIP + "|" + std::to_string(p.dstPort);
}

}  // namespace

void Tracker::sniffHelloLocked(const packet& p, int64_t now) {
  if (p.proto == 6) {
    bool opens = p.payload.size() > 5 && p.payload[0] == 22 && p.payload[1] == 3 &&
                 p.payload[5] == 1;
    // The common case: nothing pending and nothing starting costs no key.
    if (!opens && hellos_.empty()) return;
    sniffTCPLocked(p, helloKey(p), now);
  } else if (p.proto == 17 && p.dstPort == 443 && looksLikeInitial(p.payload)) {
    sniffQUICLocked(p, helloKey(p), now);
  }
}

// Makes room before inserting: expired handshakes go first, and if that frees nothing the one with
// the smallest started goes. The entry is then reset, so the returned reference starts with an
// empty stream and no keys.
Tracker::hello& Tracker::newHelloLocked(const std::string& key, int64_t now) {
  if (hellos_.size() >= maxHellos) {
    std::erase_if(hellos_, [&](const auto& h) { return now - h.second.started > helloTTLms; });
    if (hellos_.size() >= maxHellos) {
      auto oldest = std::min_element(hellos_.begin(), hellos_.end(), [](auto& a, auto& b) {
        return a.second.started < b.second.started;
      });
      hellos_.erase(oldest);
    }
  }
  hello& h = hellos_[key];
  h = hello{};
  h.started = now;
  return h;
}

void Tracker::sniffTCPLocked(const packet& p, const std::string& key, int64_t now) {
  bool opens = p.payload.size() > 5 && p.payload[0] == 22 && p.payload[1] == 3 &&
               p.payload[5] == 1;
  auto it = hellos_.find(key);
  hello* h = nullptr;
  if (it == hellos_.end()) {
    if (!opens) return;
    h = &newHelloLocked(key, now);
    h->nextSeq = p.seq;
  } else {
    h = &it->second;
    // The unsigned difference read as signed survives sequence wraparound: with nextSeq 0xfffffff0
    // and seq 0x10 it is 32, a gap.
    int32_t ahead = int32_t(p.seq - h->nextSeq);
    if (ahead > 0) {  // a segment went missing: the hello cannot be completed
      hellos_.erase(key);
      return;
    }
    if (ahead < 0) return;  // a retransmission
  }
  h->stream.insert(h->stream.end(), p.payload.begin(), p.payload.end());
  h->nextSeq += uint32_t(p.payload.size());
  auto r = sniFromRecords(h->stream);
  // Stops on a name, on a result that asks for no more bytes, or once the stream has outgrown
  // maxHelloBytes. The erase frees what h points to, so nothing after it may use h.
  if (!r.name.empty() || !r.more || h->stream.size() > maxHelloBytes) {
    hellos_.erase(key);
    if (!r.name.empty()) nameLocked(p.dstIP, r.name);
  }
}

void Tracker::sniffQUICLocked(const packet& p, const std::string& key, int64_t now) {
  auto it = hellos_.find(key);
  hello* h = nullptr;
  if (it == hellos_.end()) {
    size_t dcidLen = p.payload[5];
    if (dcidLen < 1 || dcidLen > 20 || 6 + dcidLen > p.payload.size()) return;
    h = &newHelloLocked(key, now);
    // The connection id follows the flags byte, four version bytes and its length byte, hence
    // offset 6. The keys from the first Initial are kept, since a QUIC client changes its
    // destination id once the server answers while the Initial keys stay the same.
    h->keys = deriveInitialKeys(p.payload.subspan(6, dcidLen));
  } else {
    h = &it->second;
  }
  if (!h->keys) return;
  for (auto& f : openInitials(p.payload, *h->keys)) {
    // A resent frame at a known offset is skipped, so it does not add to size twice.
    if (h->crypto.count(f.offset) || h->size + f.data.size() > maxHelloBytes) continue;
    h->size += f.data.size();
    h->crypto.emplace(f.offset, std::move(f.data));
  }
  auto r = sniFromHandshake(contiguous(h->crypto));
  if (!r.name.empty() || !r.more || h->size >= maxHelloBytes) {
    hellos_.erase(key);
    if (!r.name.empty()) nameLocked(p.dstIP, r.name);
  }
}

}  // namespace nv::usage
