# The virtual board's firmware: compiled with debug information into one ELF
# file per memory map (it never runs; its DWARF describes the variables that
# tlk-sim keeps at the same addresses). 32-bit, freestanding, no libraries.
set(TLK_FW_DIR ${CMAKE_CURRENT_SOURCE_DIR}/firmware)
set(TLK_FW_OUT ${CMAKE_CURRENT_BINARY_DIR}/firmware)
set(TLK_FW_SOURCES ${TLK_FW_DIR}/board_vars.c ${TLK_FW_DIR}/board_motor.c)
# board name, signal area, parameter block, small (16-bit) variables
set(TLK_FW_BOARDS
  "legacy16:0x1000:0x1700:1"
  "legacy32:0x1000:0x1700:0"
  "v4:0x20000100:0x20000800:0")
# Built by gcc whatever compiles the host side (clang has no
# -fno-toplevel-reorder, which keeps the variables in source order).
find_program(TLK_FIRMWARE_CC NAMES gcc REQUIRED)
set(TLK_FIRMWARE_FILES)
foreach(entry IN LISTS TLK_FW_BOARDS)
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 board)
  list(GET fields 1 TLK_FW_SIGNALS)
  list(GET fields 2 TLK_FW_BOARD)
  list(GET fields 3 small)
  set(script ${TLK_FW_OUT}/${board}.ld)
  configure_file(${TLK_FW_DIR}/firmware.ld.in ${script} @ONLY)
  set(elf ${TLK_FW_OUT}/${board}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${TLK_FIRMWARE_CC} -m32 -ffreestanding -nostdlib -static -no-pie
            -g -O0 -fno-toplevel-reorder -fno-common -DTLK_BOARD_SMALL=${small}
            -I${TLK_FW_DIR} ${TLK_FW_SOURCES}
            -Wl,-T,${script} -Wl,--build-id=none -Wl,-e,0 -o ${elf}
    DEPENDS ${TLK_FW_SOURCES} ${TLK_FW_DIR}/board_types.h ${script}
    COMMENT "Building firmware ${board}.elf"
    VERBATIM)
  list(APPEND TLK_FIRMWARE_FILES ${elf})
endforeach()
add_custom_target(tlk_firmware ALL DEPENDS ${TLK_FIRMWARE_FILES})
set(TLK_FIRMWARE_DIR ${TLK_FW_OUT} CACHE INTERNAL "Where the firmware ELF files are built")
install(FILES ${TLK_FIRMWARE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tlkcom/firmware)
