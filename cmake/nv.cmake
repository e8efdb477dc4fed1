# Shared helpers for the project's CMake files.

# nv_add_subdirs(): add every direct sub-folder that has a CMakeLists.txt, so a new package
# only needs its own folder.
function(nv_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    # NV_ONLY (a list of paths relative to the source root) limits the build to those folders:
    # handy while other folders are half-written.
    # A listed folder brings all of its sub-folders.
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${child})
    if(NV_ONLY)
      set(listed FALSE)
      foreach(only ${NV_ONLY})
        string(FIND "${rel}/" "${only}/" at)
        if(at EQUAL 0)
          set(listed TRUE)
        endif()
      endforeach()
      if(NOT listed)
        continue()
      endif()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nv_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with ctest, one ctest entry per test case. Every case also
# carries the executable's name as a label, so `ctest -L tunnel_test` runs one package's tests.
function(nv_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${T_NAME} ${T_LABELS})
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES LABELS "${labels}")
endfunction()

# A Python end-to-end test of the built programs: SCRIPT (in the calling folder) gets
# --client and --server with the paths of nv-client and nv-testserver, then ARGS. LABELS are
# added to "e2e"; "load" marks the long tables (many connections, many client starts), whose
# time limits are set for the plain build.
function(nv_py_e2e)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT (TARGET nv-client AND TARGET nv-testserver))
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${T_NAME}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT}
                   --client $<TARGET_FILE:nv-client> --server $<TARGET_FILE:nv-testserver> ${T_ARGS})
  set(labels e2e ${T_LABELS})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# nv_tun_world_e2e(NAME name SCRIPT script DRIVER target): an application driver against the
# real nv-client in TUN mode. SCRIPT (under tests/e2e/netns/usage, which builds the namespaces
# of tun_world.sh) gets the paths of nv-client, nv-testserver, nv-macemu and DRIVER. Root; the
# client's state files are the fixed ones in /tmp, so never beside another TUN test.
function(nv_tun_world_e2e)
  cmake_parse_arguments(T "" "NAME;SCRIPT;DRIVER" "" ${ARGN})
  if(NOT (TARGET nv-client AND TARGET nv-testserver AND TARGET nv-macemu))
    return()
  endif()
  add_test(NAME ${T_NAME}
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/netns/usage/${T_SCRIPT}
                   $<TARGET_FILE:nv-client> $<TARGET_FILE:nv-testserver>
                   $<TARGET_FILE:nv-macemu> $<TARGET_FILE:${T_DRIVER}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "netns;e2e" SKIP_RETURN_CODE 77 TIMEOUT 400
                                            RUN_SERIAL TRUE)
endfunction()
