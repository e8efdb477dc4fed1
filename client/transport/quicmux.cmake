# The multiplexer and QUIC transports' dependencies (mux_transport.cpp, quic*.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NV_QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
target_link_libraries(nv_transport PUBLIC nv_mux PkgConfig::NV_QUIC)
