# The Windows build: tlkcom.dll for 32-bit x86 from the library's sources,
# the win32 backend in place of the posix one, and the library's tests run
# under Wine (scripts/test-windows). Included by the top-level CMakeLists.txt
# when the target is Windows (cmake/mingw-i686.cmake); the Linux-only parts
# (libtlksym, tlk-sim, the tool, the Python binding) are not built here.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

file(GLOB_RECURSE TLK_CORE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER TLK_CORE_SOURCES EXCLUDE REGEX "/src/platform/posix/")

# The message-table resource (identifier 1, language 1033, UTF-16) from the
# same rows as the compiled-in table.
set(TLK_MESSAGE_BIN ${CMAKE_CURRENT_BINARY_DIR}/resources/messages.bin)
set(TLK_MESSAGE_RC ${CMAKE_CURRENT_BINARY_DIR}/resources/messages.rc)
add_custom_command(OUTPUT ${TLK_MESSAGE_BIN} ${TLK_MESSAGE_RC}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-message-table
          ${PROJECT_SOURCE_DIR}/src/resources/messages.def ${TLK_MESSAGE_BIN} ${TLK_MESSAGE_RC}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/resources/messages.def
          ${PROJECT_SOURCE_DIR}/scripts/make-message-table
  VERBATIM)

# Programs and the DLL side by side, so that the tests find tlkcom.dll.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(TLK_WIN32_LIBS ws2_32 bcrypt advapi32 ole32 oleaut32 uuid)
set(TLK_WIN32_DEFINES WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)

add_library(tlkcom_obj OBJECT ${TLK_CORE_SOURCES})
target_include_directories(tlkcom_obj
  PUBLIC  ${PROJECT_SOURCE_DIR}/include
  PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tlkcom_obj PUBLIC ${TLK_WIN32_DEFINES} PRIVATE TLK_BUILDING_LIBRARY
  TLK_LIBRARY_VERSION=${PROJECT_VERSION_MAJOR}*65536+${PROJECT_VERSION_MINOR}*256+${PROJECT_VERSION_PATCH})
set_target_properties(tlkcom_obj PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_link_libraries(tlkcom_obj PUBLIC Threads::Threads ${TLK_WIN32_LIBS})

# The exports by their plain names for both linkers, and CTlkLogger's members
# under their MSVC names beside the GCC ones: one .def file made from the
# header, which also gives the import library for MSVC (tlkcom.lib).
set(TLK_DEF ${CMAKE_CURRENT_BINARY_DIR}/tlkcom.def)
add_custom_command(OUTPUT ${TLK_DEF}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-def
          ${PROJECT_SOURCE_DIR}/include/tlkcom.h ${TLK_DEF}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/tlkcom.h ${PROJECT_SOURCE_DIR}/scripts/make-def
  VERBATIM)
add_custom_target(tlkcom_def DEPENDS ${TLK_DEF})

add_library(tlkcom SHARED $<TARGET_OBJECTS:tlkcom_obj> ${TLK_MESSAGE_RC} ${TLK_DEF})
add_dependencies(tlkcom tlkcom_def)
target_include_directories(tlkcom PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(tlkcom INTERFACE ${TLK_WIN32_DEFINES})
target_link_libraries(tlkcom PRIVATE Threads::Threads ${TLK_WIN32_LIBS})
set_target_properties(tlkcom PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
target_link_options(tlkcom PRIVATE -Wl,--no-undefined)

find_program(TLK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
add_custom_command(TARGET tlkcom POST_BUILD
  COMMAND ${TLK_LLVM_DLLTOOL} -m i386 -D tlkcom.dll -d ${TLK_DEF}
          -l ${CMAKE_CURRENT_BINARY_DIR}/tlkcom.lib
  COMMENT "MSVC import library tlkcom.lib"
  VERBATIM)

# The same objects linked into a program, for tests that reach internal
# classes: all of them, so that the static entry of the module service
# (src/platform/win32/module_win32.cpp) is always there.
add_library(tlkcom_internal INTERFACE)
target_sources(tlkcom_internal INTERFACE $<TARGET_OBJECTS:tlkcom_obj>)
target_include_directories(tlkcom_internal INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tlkcom_internal INTERFACE ${TLK_WIN32_DEFINES} TLK_STATIC)
target_link_libraries(tlkcom_internal INTERFACE Threads::Threads ${TLK_WIN32_LIBS})

# The round trip of one exchange, as on Linux (examples/round_trip.cpp),
# from a main thread in an apartment, so that plug-ins can be timed too.
add_executable(round_trip ${PROJECT_SOURCE_DIR}/examples/round_trip.cpp
               ${PROJECT_SOURCE_DIR}/examples/windows/com_apartment.cpp)
target_link_libraries(round_trip PRIVATE tlkcom ole32)

# The example plug-in as an in-process COM server (regsvr32 registers it).
add_library(tlkloopback MODULE ${PROJECT_SOURCE_DIR}/examples/loopback_plugin.c
            ${PROJECT_SOURCE_DIR}/examples/windows/plugin_module_com.c)
target_include_directories(tlkloopback PRIVATE ${PROJECT_SOURCE_DIR}/examples)
target_link_libraries(tlkloopback PRIVATE tlkcom ole32 advapi32 uuid)
set_target_properties(tlkloopback PROPERTIES PREFIX "" C_STANDARD 11
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The COM entry points by their plain names.
target_link_options(tlkloopback PRIVATE -Wl,--kill-at)

if(TLK_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
