/*
 * Asks the kernel for links, addresses and routes over rtnetlink and turns the answers into Link
 * and RouteEntry records. Dump sends a request, gathers the whole reply and then passes each
 * message to a callback, which unpacks it with ParseAttrs and the typed attribute readers.
 * ReadLinks dumps links before addresses, since an address is attached by interface index to a
 * link already collected. ReadRoutes needs that list to name output devices, so ReadRoutingTable
 * reads links first, then one family's routes, and renders them as text.
 */
#include "platform/macemu/rtnl.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "platform/macemu/render.h"
#include "platform/routetable.h"

namespace nv::macemu {
namespace {

constexpr size_t kRecvBuf = 64 << 10;  // the kernel fills at most 32 KiB per dump read
constexpr int kDumpTries = 3;          // a dump the kernel marks interrupted is asked again

using Attrs = std::map<int, std::pair<const uint8_t*, size_t>>;

// The map points into the message and copies nothing, so it is valid only while the callback's
// message is. RTA_OK ends the walk at an attribute that would run past len; if a type occurs
// twice, the last one stays.
Attrs ParseAttrs(const rtattr* a, size_t len) {
  Attrs out;
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    // The mask strips the flag bits the kernel may set in the type (nested, byte order), which
    // would otherwise make the lookup by plain type miss.
    out[a->rta_type & NLA_TYPE_MASK] = {static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a)};
  }
  return out;
}

std::string AttrString(const Attrs& a, int type) {
  auto it = a.find(type);
  if (it == a.end() || it->second.second == 0) return {};
  // The payload normally includes its terminating NUL, which must not become part of the string;
  // strnlen also stops at the payload's end if there is none.
  return std::string(reinterpret_cast<const char*>(it->second.first),
                     strnlen(reinterpret_cast<const char*>(it->second.first), it->second.second));
}

// A missing or too short attribute gives dflt, so callers that must tell "absent" from zero check
// a.count first.
uint32_t AttrU32(const Attrs& a, int type, uint32_t dflt = 0) {
  auto it = a.find(type);
  if (it == a.end() || it->second.second < sizeof(uint32_t)) return dflt;
  uint32_t v;
  std::memcpy(&v, it->second.first, sizeof v);
  return v;
}

std::string AttrAddr(const Attrs& a, int type, int family) {
  auto it = a.find(type);
  if (it == a.end()) return {};
  const size_t want = family == AF_INET6 ? 16 : 4;
  // inet_ntop reads a fixed 4 or 16 bytes, so a payload of another length is treated as absent.
  if (it->second.second != want) return {};
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, it->second.first, buf, sizeof buf)) return {};
  return buf;
}

// One dump request of type with the given header body; f sees every answer message.
Error Dump(uint16_t type, const void* body, size_t bodylen,
           const std::function<void(const nlmsghdr*)>& f) {
  // Each attempt opens a new socket. They all use sequence number 1, so leftovers of an
  // interrupted dump on a reused socket would pass for answers to the next.
  for (int attempt = 0;; attempt++) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Error::FromErrno("netlink socket", errno);
    struct {
      nlmsghdr h;
      // bodylen must fit in here; the largest header passed is ifinfomsg with 16 bytes.
      uint8_t body[64];
    } req{};
    req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodylen));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    std::memcpy(req.body, body, bodylen);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      Error e = Error::FromErrno("netlink send", errno);
      ::close(fd);
      return e;
    }
    std::vector<uint8_t> buf(kRecvBuf);
    std::vector<std::vector<uint8_t>> msgs;  // handed to f only once the dump is whole
    bool done = false, interrupted = false;
    Error err;
    while (!done && !err) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::FromErrno("netlink receive", errno);
        break;
      }
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        // Skips messages that do not answer this request.
        if (h->nlmsg_seq != 1) continue;
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          // Leaves only the walk over this buffer; done is what ends the receive loop.
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // The kernel reports errors as negative errno values, hence the sign change below. A
          // zero error is an acknowledgement and ends the dump normally.
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0) {
            err = Error::FromErrno("netlink dump", -e->error);
          } else {
            done = true;
          }
          break;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(h);
        // Copied because the next recv overwrites buf.
        msgs.emplace_back(p, p + h->nlmsg_len);
      }
    }
    ::close(fd);
    if (err) return err;
    // Attempts 0 and 1 are repeated when interrupted; attempt 2 is handed over even then, so a
    // table that keeps changing still gives an answer instead of looping.
    if (interrupted && attempt + 1 < kDumpTries) continue;
    for (const auto& m : msgs) f(reinterpret_cast<const nlmsghdr*>(m.data()));
    return Error();
  }
}

// iproute2's words for the interface flags, in the order it prints them.
std::vector<std::string> FlagWords(unsigned flags) {
  std::vector<std::string> out;
  // There is no kernel bit for this word; it is derived from up but not running. An interface with
  // only UP and BROADCAST set gives NO-CARRIER, BROADCAST, UP.
  if ((flags & IFF_UP) && !(flags & IFF_RUNNING)) out.push_back("NO-CARRIER");
  static const std::pair<unsigned, const char*> kWords[] = {
      {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_BROADCAST, "BROADCAST"},
      {IFF_POINTOPOINT, "POINTOPOINT"},
      {IFF_MULTICAST, "MULTICAST"},
      {IFF_NOARP, "NOARP"},
      {IFF_ALLMULTI, "ALLMULTI"},
      {IFF_PROMISC, "PROMISC"},
      {IFF_NOTRAILERS, "NOTRAILERS"},
      {IFF_DEBUG, "DEBUG"},
      {IFF_DYNAMIC, "DYNAMIC"},
      {IFF_AUTOMEDIA, "AUTOMEDIA"},
      {IFF_PORTSEL, "PORTSEL"},
      {IFF_MASTER, "MASTER"},
      {IFF_SLAVE, "SLAVE"},
      {IFF_UP, "UP"},
      {IFF_LOWER_UP, "LOWER_UP"},
      {IFF_DORMANT, "DORMANT"},
      {IFF_ECHO, "ECHO"},
  };
  for (const auto& [bit, word] : kWords) {
    if (flags & bit) out.push_back(word);
  }
  return out;
}

// iproute2's names of the route origins the renderers look at; others by number.
std::string ProtocolName(unsigned p) {
  switch (p) {
    case RTPROT_BOOT:
      return "";  // what the parser of ip's output makes of "boot"
    case RTPROT_KERNEL:
      return "kernel";
    case RTPROT_STATIC:
      return "static";
    case RTPROT_DHCP:
      return "dhcp";
    case RTPROT_RA:
      return "ra";
    case RTPROT_REDIRECT:
      return "redirect";
    default:
      return std::to_string(p);
  }
}

}  // namespace

Result<std::vector<Link>> ReadLinks() {
  std::vector<Link> links;
  // Interface indexes can have gaps, so this maps each one to its position in links.
  std::map<int, size_t> byIndex;
  std::map<size_t, int> tiedTo;  // position in links -> index of the interface it is tied to
  std::map<int, bool> up;
  ifinfomsg lreq{};
  lreq.ifi_family = AF_UNSPEC;
  Error e = Dump(RTM_GETLINK, &lreq, sizeof lreq, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    auto a = ParseAttrs(IFLA_RTA(ifi), h->nlmsg_len - NLMSG_LENGTH(sizeof *ifi));
    Link l;
    l.index = ifi->ifi_index;
    l.name = AttrString(a, IFLA_IFNAME);
    l.mtu = static_cast<int>(AttrU32(a, IFLA_MTU));
    l.flags = FlagWords(ifi->ifi_flags);
    // Must come before the maps are touched, because they record links.size() as the position of
    // the link about to be added.
    if (l.name.empty()) return;
    // The interface this one is tied to (a veth's peer) in this namespace: iproute2 adds
    // "M-DOWN" when that one is down or unknown.
    if (a.count(IFLA_LINK) && !a.count(IFLA_LINK_NETNSID) && AttrU32(a, IFLA_LINK) != 0) {
      tiedTo[links.size()] = static_cast<int>(AttrU32(a, IFLA_LINK));
    }
    up[l.index] = (ifi->ifi_flags & IFF_UP) != 0;
    byIndex[l.index] = links.size();
    links.push_back(std::move(l));
  });
  if (e) return Error::Wrap("ip addr", e);
  // Done after the dump because a peer may be listed later than the link tied to it. For an index
  // that was not listed, up[peer] inserts false, so unknown counts as down.
  for (const auto& [i, peer] : tiedTo) {
    if (!up[peer]) links[i].flags.push_back("M-DOWN");
  }
  ifaddrmsg areq{};
  areq.ifa_family = AF_UNSPEC;
  e = Dump(RTM_GETADDR, &areq, sizeof areq, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    auto it = byIndex.find(static_cast<int>(ifa->ifa_index));
    // An interface that appeared between the two dumps has no link to hold its address.
    if (it == byIndex.end()) return;
    auto a = ParseAttrs(IFA_RTA(ifa), h->nlmsg_len - NLMSG_LENGTH(sizeof *ifa));
    LinkAddr la;
    la.v6 = ifa->ifa_family == AF_INET6;
    la.prefixlen = ifa->ifa_prefixlen;
    std::string local = AttrAddr(a, IFA_LOCAL, ifa->ifa_family);
    std::string address = AttrAddr(a, IFA_ADDRESS, ifa->ifa_family);
    // As iproute2 shows it: the local address, and the other end only where it differs.
    la.local = local.empty() ? address : local;
    if (!local.empty() && address != local) la.peer = address;
    links[it->second].addrs.push_back(std::move(la));
  });
  if (e) return Error::Wrap("ip addr", e);
  return links;
}

Result<std::vector<RouteEntry>> ReadRoutes(bool v6, const std::vector<Link>& links) {
  std::map<int, std::string> names;
  for (const auto& l : links) names[l.index] = l.name;
  const int family = v6 ? AF_INET6 : AF_INET;
  std::vector<RouteEntry> out;
  rtmsg req{};
  req.rtm_family = static_cast<unsigned char>(family);
  Error e = Dump(RTM_GETROUTE, &req, sizeof req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != family || (rt->rtm_flags & RTM_F_CLONED)) return;
    auto a = ParseAttrs(RTM_RTA(rt), h->nlmsg_len - NLMSG_LENGTH(sizeof *rt));
    RouteEntry r;
    r.v6 = v6;
    // rtm_table is a single byte, so table numbers above 255 fit only in the attribute; the
    // header's value is the fallback.
    const uint32_t table = AttrU32(a, RTA_TABLE, rt->rtm_table);
    if (table != RT_TABLE_MAIN) {
      // Of the tables besides main, only the per-interface ones that route add -ifscope fills are
      // kept.
      if (!IsIfscopeTable(static_cast<int>(table))) return;
      r.ifscope = true;
    }
    switch (rt->rtm_type) {
      case RTN_UNICAST:
        break;
      case RTN_BLACKHOLE:
        r.type = "blackhole";
        break;
      case RTN_UNREACHABLE:
        r.type = "unreachable";
        break;
      case RTN_PROHIBIT:
        r.type = "prohibit";
        break;
      default:
        return;  // local, broadcast, multicast: no row in the macOS table
    }
    if (rt->rtm_dst_len == 0) {
      r.dst = "default";
    } else {
      r.dst = AttrAddr(a, RTA_DST, family);
      if (r.dst.empty()) return;
      if (rt->rtm_dst_len != (v6 ? 128 : 32)) r.dst += "/" + std::to_string(rt->rtm_dst_len);
    }
    r.gateway = AttrAddr(a, RTA_GATEWAY, family);
    if (a.count(RTA_OIF)) {
      r.ifindex = static_cast<int>(AttrU32(a, RTA_OIF));
      auto it = names.find(r.ifindex);
      if (it != names.end()) {
        r.dev = it->second;
      } else {
        r.ifindex = 0;  // an interface that came after the link list: as ip's parser has it
      }
    }
    r.protocol = ProtocolName(rt->rtm_protocol);
    r.metric = static_cast<int>(AttrU32(a, RTA_PRIORITY));
    out.push_back(std::move(r));
  });
  if (e) return Error::Wrap("ip route", e);
  return out;
}

}  // namespace nv::macemu

namespace nv::platform {

Result<std::string> ReadRoutingTable(const std::string& family) {
  if (family != "inet" && family != "inet6") {
    return Error::New("netstat: " + family + ": unknown address family");
  }
  auto links = macemu::ReadLinks();
  if (!links.ok()) return links.error();
  auto routes = macemu::ReadRoutes(family == "inet6", *links);
  if (!routes.ok()) return routes.error();
  const bool v6 = family == "inet6";
  // The first argument is the IPv4 list and the second the IPv6 one; only the requested family was
  // read.
  return macemu::RenderNetstat(v6 ? nullptr : &*routes, v6 ? &*routes : nullptr);
}

}  // namespace nv::platform
