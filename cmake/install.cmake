# Install rules and the Debian packages (cpack -G DEB).
#
# Two packages: norvane-tunnel-client holds the command-line programs and needs no Qt;
# norvane-tunnel holds the tray application and depends on the first.
# Every program goes into one folder (bin), because that is where each finds the others:
# nv-client runs its macOS tools through the nv-macemu beside it (else $NV_MACEMU, else PATH),
# and NorvaneTunnel looks for nv-client beside itself. The applet links (route, ifconfig, ...)
# go into a folder of their own, since their names would shadow the system's tools: scripts that
# want them put that folder first on PATH.
include(GNUInstallDirs)

foreach(prog nv-client nv-macemu nv-testserver)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  endif()
endforeach()
if(TARGET NorvaneTunnel)
  install(TARGETS NorvaneTunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()

if(TARGET nv-macemu)
  set(applet_dir ${CMAKE_INSTALL_LIBEXECDIR}/norvane/applets)
  file(RELATIVE_PATH to_bin /${applet_dir} /${CMAKE_INSTALL_BINDIR})
  get_target_property(applets nv-macemu NV_APPLETS)
  foreach(a ${applets})
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${applet_dir}\")
      file(MAKE_DIRECTORY \"\${dir}\")
      file(CREATE_LINK \"${to_bin}/nv-macemu\" \"\${dir}/${a}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/${a}\")" COMPONENT cli)
  endforeach()
endif()

# The desktop's administrator prompt for nv-macemu (pkexec): its text says what an approval
# grants. The program's path in it is the installed one, which is known only when installing:
# the packages install under /usr whatever prefix the build was configured with.
if(TARGET nv-macemu)
  set(policy_in ${PROJECT_SOURCE_DIR}/platform/macemu/polkit/ip.kelmar.norvanetunnel.policy.in)
  set(policy_dir ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)
  install(CODE "
    set(NV_MACEMU_INSTALLED \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/nv-macemu\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(NV_MACEMU_INSTALLED \"${CMAKE_INSTALL_BINDIR}/nv-macemu\")
    endif()
    set(policy \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${policy_dir}/ip.kelmar.norvanetunnel.policy\")
    message(STATUS \"Installing: \${policy}\")
    configure_file(\"${policy_in}\" \"\${policy}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${policy}\")" COMPONENT cli)
endif()

# nv-client(1), written from the program's own help at build time.
if(TARGET nv-client)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(manpage ${PROJECT_BINARY_DIR}/man/nv-client.1.gz)
  add_custom_command(OUTPUT ${manpage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/manpage.py
            $<TARGET_FILE:nv-client> ${manpage} ${NV_PACKAGE_VERSION}
    DEPENDS nv-client ${PROJECT_SOURCE_DIR}/cmake/manpage.py
    COMMENT "Writing nv-client(1) from its help")
  add_custom_target(nv-client-manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()

# Each package carries the copyright file Debian expects under its own name.
foreach(component cli app)
  if(component STREQUAL "cli")
    set(pkg norvane-tunnel-client)
  else()
    if(NOT TARGET NorvaneTunnel)
      continue()
    endif()
    set(pkg norvane-tunnel)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright RENAME copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME norvane-tunnel)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_VERSION ${NV_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvane developers <dev@norvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from dpkg-shlibdeps; the programs they run come from here:
# nv-macemu drives ip and nft, the client reads processes with ps and per-process traffic
# with lsof; the application opens links and the browser with xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME norvane-tunnel-client)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "iproute2, nftables, procps, lsof, xdg-utils")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "Norvane tunnel client (nv-client), its platform helper and test server\n The command-line programs: nv-client in SOCKS and TUN mode, nv-macemu, nv-testserver.")
set(CPACK_DEBIAN_APP_PACKAGE_NAME norvane-tunnel)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "norvane-tunnel-client (= ${NV_PACKAGE_VERSION}), xdg-utils")
set(CPACK_COMPONENT_APP_DESCRIPTION
    "Norvane Tunnel tray application\n NorvaneTunnel signs you in, keeps the settings and supervises nv-client.")
set(CPACK_COMPONENT_APP_DEPENDS cli)
if(TARGET NorvaneTunnel)
  set(CPACK_COMPONENTS_ALL cli app)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
