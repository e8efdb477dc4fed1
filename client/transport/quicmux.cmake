# The multiplexer and QUIC transports' dependencies (mux_transport.cpp, quic*.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NV_QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
target_link_libraries(nv_transport PUBLIC nv_mux PkgConfig::NV_QUIC)

# -DNV_QUICMUX_DEV=ON: the multiplexer and QUIC tests alone, for working while other tests of
# this folder are being written (they also run in transport_test).
option(NV_QUICMUX_DEV "build quicmux_dev_test" OFF)
if(NV_QUICMUX_DEV)
  add_executable(quicmux_dev_test quic_test.cpp quic_peer_test.cpp mux_transport_test.cpp)
  target_link_libraries(quicmux_dev_test PRIVATE nv_transport GTest::gtest_main Threads::Threads)
endif()
