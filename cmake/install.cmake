# Install rules and the Debian package (cpack -G DEB).
#
# Every program goes into one folder (bin), because that is where each finds the others:
# nv-client runs its macOS tools through the nv-macemu beside it (else $NV_MACEMU, else PATH),
# and NorvaneTunnel looks for nv-client beside itself. The applet links (route, ifconfig, ...)
# go into a folder of their own, since their names would shadow the system's tools: scripts that
# want them put that folder first on PATH.
include(GNUInstallDirs)

foreach(prog nv-client nv-macemu nv-testserver NorvaneTunnel)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET nv-macemu)
  set(applet_dir ${CMAKE_INSTALL_LIBEXECDIR}/norvane/applets)
  file(RELATIVE_PATH to_bin /${applet_dir} /${CMAKE_INSTALL_BINDIR})
  get_target_property(applets nv-macemu NV_APPLETS)
  foreach(a ${applets})
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${applet_dir}\")
      file(MAKE_DIRECTORY \"\${dir}\")
      file(CREATE_LINK \"${to_bin}/nv-macemu\" \"\${dir}/${a}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/${a}\")")
  endforeach()
endif()

if(TARGET NorvaneTunnel)
  # The launcher and the handler of norvanetunnel: links (join invites) in one desktop entry.
  file(GLOB_RECURSE desktop_files ${PROJECT_SOURCE_DIR}/app/*.desktop)
  install(FILES ${desktop_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

set(CPACK_PACKAGE_NAME norvane-tunnel)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_VERSION "0.1.0")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Norvane tunnel client (nv-client), its platform helper and test server")
set(CPACK_PACKAGE_CONTACT "Norvane developers <dev@norvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from dpkg-shlibdeps; the programs nv-macemu drives come from here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, nftables")
set(CPACK_STRIP_FILES ON)
include(CPack)
