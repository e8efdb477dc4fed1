// The pf rulesets the client loads, translated to one nftables table ("inet nv_pf").
//
// Supported pf subset: "set skip on <if>|{ <if> ... }", and filter rules
//   pass|block [drop|return] [in|out] [quick] [on <if>] [inet|inet6] [proto tcp|udp|icmp]
//   [all | [from <addr>|any [port <n>]] [to <addr>|any [port <n>]]] [keep state|no state]
// (ports with proto tcp or udp only)
// plus the anchor lines of macOS's stock /etc/pf.conf, which are accepted and ignored.
// pf's verdict is that of the first matching "quick" rule, else of the LAST matching rule, else
// pass; nftables takes the first match, so quick rules come first in order, then the others in
// reverse order. Pass rules keep state, as in pf: replies of passed flows pass.
#pragma once

#include <string>

#include "common/error.h"

namespace nv::macemu {

inline constexpr const char* kPfTable = "nv_pf";

// The nft script that replaces the table with the ruleset (for `nft -f -`); a ruleset with no
// filter rules gives a script that only removes the table. `source` names the input in errors
// ("stdin", a file name), like pfctl: "stdin:3: syntax error".
Result<std::string> PfToNft(const std::string& ruleset, const std::string& source);

// Script that removes the table whether or not it exists.
std::string NftDeleteTable();

}  // namespace nv::macemu
