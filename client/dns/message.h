// The little of the DNS wire format the forwarder needs to answer a query itself: the name of
// a single plain question, a name-error answer and a one-address answer. Everything else is
// passed upstream untouched, so nothing here has to understand a whole message.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace nv::dns {

using Message = std::vector<uint8_t>;

// The question name at offset 12 as plain labels joined by "."; end is the offset just past
// the terminating zero byte. Compression pointers are refused: a question never needs one.
struct DecodedName {
  std::string name;
  size_t end = 0;
};
Result<DecodedName> decodeDNSName(std::span<const uint8_t> msg, size_t off);

// The name of the query's only question; an error when the message is shorter than a header,
// has not exactly one question, or the name cannot be read.
Result<std::string> queryName(std::span<const uint8_t> query);

// Response code 3 for the query's first question.
Message nxDomainAnswer(std::span<const uint8_t> query);

// An authoritative A answer (TTL 60) when the query is one IN A question for name (any case)
// and addr is an IPv4 address (4 bytes, or 16 in the IPv4-mapped form); otherwise none.
std::optional<Message> staticAAnswer(std::span<const uint8_t> query, const std::string& name,
                                     std::span<const uint8_t> addr);

// Lower case, one trailing dot removed.
std::string normalizeName(std::string name);

struct Blocklist {
  std::set<std::string> domains;  // lower case
  // True when the name or any parent domain of it is listed.
  bool Blocked(const std::string& name) const;
};

}  // namespace nv::dns
