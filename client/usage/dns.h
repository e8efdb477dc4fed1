// Reading DNS messages seen in the tunnel: the question and A answers of a response (for name
// events) and every A/AAAA record's owner (for naming sites). Malformed input yields what was
// read before the fault, never more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nv::usage {

// Labels joined with ".", lower case, no trailing dot. Returns the offset after the name (after
// the first compression pointer when there was one).
Result<std::pair<std::string, size_t>> decodeDNSName(std::span<const uint8_t> msg, size_t off);

struct dnsAnswer {
  std::string name;              // the first question, lower case
  std::vector<std::string> ips;  // class IN, type A answers, dotted, in order
};
// Empty name when the message is not a response with a question and an A answer.
dnsAnswer dnsAnswerIPv4(std::span<const uint8_t> msg);

// Address text -> owner name for every IN A / AAAA record of the answer section.
std::vector<std::pair<std::string, std::string>> dnsAddressOwners(std::span<const uint8_t> msg);

// The message id and first question name of a query (response bit clear); false otherwise.
bool dnsQuery(std::span<const uint8_t> msg, uint16_t* id, std::string* name);

}  // namespace nv::usage
