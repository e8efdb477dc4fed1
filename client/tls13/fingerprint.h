// JA3 and JA4 fingerprints of a ClientHello, as TLS fingerprinting tools compute them. Used to
// check that the profiles look like the browsers they imitate.
#pragma once

#include <string>

#include "client/tls13/client_hello.h"

namespace nv::tls13 {

// "version,ciphers,extensions,groups,point formats" with GREASE removed, decimal values.
std::string Ja3String(const ClientHelloMsg& ch);
// MD5 of Ja3String, lower-case hex.
std::string Ja3Hash(const ClientHelloMsg& ch);
// JA4 (TCP): "t13d1516h2_<ciphers hash>_<extensions+signature algorithms hash>".
std::string Ja4(const ClientHelloMsg& ch);

}  // namespace nv::tls13
