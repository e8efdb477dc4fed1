// Canned macOS tool outputs for the parser and transcript tests.
#pragma once

namespace nv::tun::testdata {

// Home Wi-Fi, no VPN.
inline constexpr const char* kHomeWifi =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n"
    "169.254            link#6             UCS                   en0      !\n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "192.168.1.1/32     link#6             UCS                   en0      !\n"
    "192.168.1.1        a4:91:b1:2:3:4     UHLWIir               en0   1187\n"
    "192.168.1.20/32    link#6             UCS                   en0      !\n"
    "224.0.0/4          link#6             UmCS                  en0      !\n"
    "255.255.255.255/32 link#6             UCS                   en0      !\n";

// Our tunnel up on utun50 (server 203.0.113.10 pinned through the uplink).
inline constexpr const char* kTunnelUp =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "0/1                utun50             USc                utun50       \n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "10.7.0.1           10.7.0.2           UH                 utun50       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "128.0/1            utun50             USc                utun50       \n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "203.0.113.10       192.168.1.1        UGHS                  en0       \n";

// Another full-tunnel VPN (IPsec) owns the half-default routes.
inline constexpr const char* kForeignHalves =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "0/1                10.255.0.1         UGSc               ipsec0       \n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "128.0/1            10.255.0.1         UGSc               ipsec0       \n";

// A corporate VPN holds the default route on utun3 (alongside mode).
inline constexpr const char* kForeignDefault =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            10.200.0.1         UGScg               utun3       \n"
    "default            192.168.1.1        UGScIg                en0       \n"
    "10.200             link#22            UCS                 utun3       \n"
    "192.168.1          link#6             UCS                   en0      !\n";

// No uplink at all (Wi-Fi off).
inline constexpr const char* kNoUplink =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n";

// Shaped like the answer of "route -n get default": right-aligned "key: value" lines, then a
// metrics heading and its numbers, which hold no colon. The splitting in DescribeRoute would skip
// those last two lines, drop "route to", "destination" and "mask", and keep gateway, interface and
// flags in that order. Gateway and interface agree with the default row of kHomeWifi, so change
// them together if a test uses both.
inline constexpr const char* kRouteGetDefault =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0 \n";

// Two services that differ in state: "Corp" is connected and "Old" is not, yet both carry the
// leading star, which marks enabled and not connected. A parser that goes by the star alone would
// pick up both. The heading line also contains a star, inside "(*=enabled)", so a search for that
// character anywhere in a line would match it too. Names stand in quotes, and the type appears
// twice, once plain and once in brackets.
inline constexpr const char* kScutilList =
    "Available network connection services in the current set (*=enabled):\n"
    "* (Connected)      6D6A4B2C-1111-2222-3333-444455556666 IPSec    \"Corp\"      [IPSec]\n"
    "* (Disconnected)   AAAAAAAA-1111-2222-3333-444455556666 PPP      \"Old\"       [PPP/L2TP]\n";

// Details of the connected service from kScutilList; the first line repeats its entry there with
// the same identifier, so keep the two in step. The nested "Extended Status" dictionary is empty
// and closes before RemoteAddress appears: a reader that stops at the first closing brace would
// miss the address. The separator here is " : " with a space on both sides, unlike the "key:
// value" form of kRouteGetDefault.
inline constexpr const char* kScutilShow =
    "* (Connected)      6D6A4B2C-1111-2222-3333-444455556666 IPSec    \"Corp\"      [IPSec]\n"
    "<dictionary> {\n"
    "  Extended Status : <dictionary> {\n"
    "  }\n"
    "  RemoteAddress : 198.51.100.20\n"
    "}\n";

}  // namespace nv::tun::testdata
