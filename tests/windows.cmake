# The tests of tlkcom.dll, run under Wine by scripts/test-windows (ctest's
# emulator is wine, see cmake/mingw-i686.cmake). Included by
# tests/CMakeLists.txt on Windows. GoogleTest is built here from the
# sources Debian ships (/usr/src/googletest, libgtest-dev).
#
# What runs here: the platform-neutral tests of the library below (they
# compile unchanged), and tests/windows/, which runs the library's own
# behaviour through the Win32 backend: the C API and the header beside
# <windows.h>, messages from the DLL's message table, the registry, and
# sessions over COM ports that reach tlk-sim on the Linux side and a
# scripted peer on the second port of a socat pair. Tests that need a
# pseudo-terminal, tlk-sim in-process, the posix backend, the tools, the
# Python binding or libtlksym are Linux-only and not built here.
set(TLK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${TLK_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -w)
  endif()
endforeach()

# The platform-neutral tests that run on Windows too, unchanged.
set(TLK_WIN_NEUTRAL_TESTS
  api/messages_test.cpp
  log/log_format_test.cpp
  log/log_test.cpp
  log/relative_stamp_test.cpp
  memory/memory_chunking_test.cpp
  sampling/instance_list_test.cpp
  session/rs232_connect_string_test.cpp
  session/session_v4_encoding_test.cpp)
set(TLK_WIN_TEST_ENV "WINEDEBUG=-all")
# Cases whose expectations are Linux's own: the posix table of system texts
# (Windows and Wine have texts of their own, tested in tests/windows/) and
# the C locale's UTF-8 (Windows converts in the system code page, tested
# there too).
set(TLK_WIN_SKIP_messages_test "MessagesTest.LibraryAndSystemCodesHaveTheirTexts:MessagesTest.UnknownCodesGiveNoText")
set(TLK_WIN_SKIP_log_test "LogTest.WideTextIsConvertedInTheCurrentLocale:LogTest.TextLongerThanTheBuffersIsCut")
# Wine opens a COM port that is open already (Windows does not):
# win32_serial_test checks the exclusive open on both.
set(TLK_WIN_SKIP_session_open_test "SessionOpen.PortIsExclusiveUntilClosed")

foreach(rel ${TLK_WIN_NEUTRAL_TESTS})
  get_filename_component(name ${rel} NAME_WE)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tlkcom_internal gtest_main gmock)
  set(args)
  if(DEFINED TLK_WIN_SKIP_${name})
    set(args --gtest_filter=-${TLK_WIN_SKIP_${name}})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TLK_WIN_TEST_ENV}" TIMEOUT 120)
endforeach()

# The test support on Windows: the scripted peer on the second COM port of
# a pair (tests/windows/support/) in place of the pty pair, and the same
# scripts; tlksim.h only for its declarations.
file(GLOB TLK_WIN_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/support/*.cpp)
add_library(tlk_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/scripted_peer.cpp
            ${TLK_WIN_SUPPORT_SOURCES})
target_include_directories(tlk_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/sim)
target_link_libraries(tlk_testsupport PUBLIC tlkcom_internal gtest gmock)

# The tests against a scripted peer: exact bytes both ways. They share the
# COM port pairs, one process at a time.
set(TLK_WIN_PEER_TESTS
  memory/detection_exact_test.cpp
  memory/memory_exact_test.cpp
  plugins/named_connections_test.cpp
  sampling/sampling_exact_test.cpp
  serial/serial_fuzz_test.cpp
  session/session_call_frame_test.cpp
  session/session_open_test.cpp
  session/session_packet_v4_test.cpp
  streams/streams_exact_test.cpp)
# Their main thread enters an apartment first, as the library asks of a
# program that opens plug-ins on Windows (the remote-serial one among them).
foreach(rel ${TLK_WIN_PEER_TESTS})
  get_filename_component(name ${rel} NAME_WE)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${rel}
                 ${PROJECT_SOURCE_DIR}/examples/windows/com_apartment.cpp)
  target_link_libraries(${name} PRIVATE tlk_testsupport gtest_main gmock)
  set(args)
  if(DEFINED TLK_WIN_SKIP_${name})
    set(args --gtest_filter=-${TLK_WIN_SKIP_${name}})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TLK_WIN_TEST_ENV}" TIMEOUT 300
                       RESOURCE_LOCK "peer_pairs;sim_boards")
endforeach()

# The C API compiled as C, against the DLL.
foreach(rel api/c_api_test.c serial/serial_c_api_test.c)
  get_filename_component(name ${rel} NAME_WE)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  target_link_libraries(${name} PRIVATE tlkcom)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TLK_WIN_TEST_ENV}" TIMEOUT 60)
endforeach()

# The Windows side of the library's behaviour, against the DLL as a Windows
# program links it (tests/windows/*_test.c and *_test.cpp).
file(GLOB TLK_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.c)
# A *_internal_test.cpp reaches the library's classes (its objects linked
# in, TLK_STATIC) instead.
foreach(src ${TLK_WIN_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  # (src/ for the message table's rows, the one list of texts)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  if(src MATCHES "_internal_test\\.cpp$")
    target_link_libraries(${name} PRIVATE tlkcom_internal gtest_main)
  elseif(src MATCHES "\\.cpp$")
    target_link_libraries(${name} PRIVATE tlkcom gtest_main)
  else()
    target_link_libraries(${name} PRIVATE tlkcom)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # The boards behind the mapped COM ports are one tlk-sim each, shared by
  # these tests; Wine lets two processes open one COM port, so they take
  # the boards one test at a time.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TLK_WIN_TEST_ENV}" TIMEOUT 120
                       RESOURCE_LOCK sim_boards)
endforeach()

# The counting channel test plug-in as an in-process COM server, as the
# example loopback plug-in (cmake/windows.cmake); scripts/test-windows
# registers both with regsvr32. Its controls are exported for the test too.
add_library(tlk_channel_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugins/channel_plugin.c
            ${PROJECT_SOURCE_DIR}/examples/windows/plugin_module_com.c)
target_include_directories(tlk_channel_plugin PRIVATE ${PROJECT_SOURCE_DIR}/examples)
target_link_libraries(tlk_channel_plugin PRIVATE tlkcom ole32 advapi32 uuid)
set_target_properties(tlk_channel_plugin PROPERTIES PREFIX "" C_STANDARD 11
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_options(tlk_channel_plugin PRIVATE -Wl,--kill-at,--export-all-symbols)
target_link_libraries(com_plugins_test PRIVATE ole32)
add_dependencies(com_plugins_test tlk_channel_plugin tlkloopback)
set_tests_properties(com_plugins_test PROPERTIES TIMEOUT 300)

# The DLL exports exactly what the header declares, by plain names, and
# CTlkLogger's members under both compilers' names.
add_test(NAME exports_match_header
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-exports
          ${PROJECT_SOURCE_DIR}/include/tlkcom.h $<TARGET_FILE:tlkcom>)
