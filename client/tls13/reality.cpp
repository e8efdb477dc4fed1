namespace nv::tls13 {}
