# Board images: one <app>.elf per application, with .hex, .bin, .map and a size report, at the top
# of the board build directory.
#
# Included by the top-level CMakeLists when cross-compiling. Also run as a script after each link
# (cmake -DELF=... -DBIN=... -DSIZE=... -P board-image.cmake) to print the flash and RAM summary.

if(CMAKE_SCRIPT_MODE_FILE)
    # Flash: vector table, code and constants, and the load image of the initialised variables.
    # RAM: initialised and zero-initialised variables, heap, stack.
    execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
    foreach(section isr_vector text rodata data bss heap stack)
        set(${section} 0)
        if(table MATCHES "\n\\.${section}[ \t]+([0-9]+)")
            set(${section} ${CMAKE_MATCH_1})
        endif()
    endforeach()
    math(EXPR code "${isr_vector} + ${text} + ${rodata}")
    # What is written to flash, alignment padding before the data image included.
    file(SIZE ${BIN} flash)
    math(EXPR ram "${data} + ${bss} + ${heap} + ${stack}")
    get_filename_component(name ${ELF} NAME)
    message("${name}: flash ${flash} of 65536 bytes (vectors+code+constants ${code}, data image ${data}); "
            "RAM ${ram} of 20480 bytes (data ${data}, bss ${bss}, heap ${heap}, stack ${stack})")
    return()
endif()

set(SERVO_LINKER_SCRIPT ${FW_DIR}/CORE/servo.ld)
# -Os and link-time optimisation whatever the build type: the image must fit small (the library's
# operations are inlined into their one or two callers). Exceptions and RTTI are off in the
# toolchain file. Symbols read from outside the image are marked EXTERNALLY_VISIBLE (compiler.h).
set(SERVO_BOARD_FLAGS -Os -g -flto ${FW_WARNINGS})

# The firmware shared by every application, compiled once.
add_library(fw_common OBJECT ${FW_COMMON_SOURCES} ${FW_DIR}/CORE/runtime_start.cpp)
# The runtime start-up is assembly in a naked function: nothing to optimise across.
set_source_files_properties(${FW_DIR}/CORE/runtime_start.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
target_include_directories(fw_common PUBLIC ${FW_INCLUDE_DIRS})
target_compile_options(fw_common PUBLIC ${SERVO_BOARD_FLAGS})

foreach(app IN LISTS FW_APPS)
    add_executable(${app} ${FW_APP_${app}_MAIN} $<TARGET_OBJECTS:fw_common>)
    target_include_directories(${app} PRIVATE ${FW_INCLUDE_DIRS})
    target_compile_options(${app} PRIVATE ${SERVO_BOARD_FLAGS})
    target_link_options(${app} PRIVATE
        -Os -flto
        -T ${SERVO_LINKER_SCRIPT}
        -Wl,-Map=${CMAKE_BINARY_DIR}/${app}.map,--cref)
    set_target_properties(${app} PROPERTIES
        SUFFIX .elf
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        LINK_DEPENDS ${SERVO_LINKER_SCRIPT}
        ADDITIONAL_CLEAN_FILES "${app}.map;${app}.hex;${app}.bin")
    add_custom_command(TARGET ${app} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${app}> ${CMAKE_BINARY_DIR}/${app}.hex
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${app}> ${CMAKE_BINARY_DIR}/${app}.bin
        COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${app}>
        COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${app}> -DBIN=${CMAKE_BINARY_DIR}/${app}.bin -DSIZE=${CMAKE_SIZE}
                -P ${CMAKE_CURRENT_LIST_FILE}
        VERBATIM)
endforeach()

# Small images of exception and fault cases for the ARM back end's tests (tests/arm), in
# assembly with no C library: build/board/arm-tests/<case>.elf.
set(ARM_TEST_DIR ${CMAKE_SOURCE_DIR}/tests/arm/images)
file(GLOB ARM_TEST_CASES CONFIGURE_DEPENDS ${ARM_TEST_DIR}/case_*.S)
foreach(source IN LISTS ARM_TEST_CASES)
    get_filename_component(name ${source} NAME_WE)
    string(REPLACE "case_" "" name ${name})
    add_executable(arm-test-${name} ${source} ${ARM_TEST_DIR}/harness.S)
    target_include_directories(arm-test-${name} PRIVATE ${ARM_TEST_DIR} ${FW_DIR}/CORE)
    target_link_options(arm-test-${name} PRIVATE -nostdlib -nostartfiles -T ${ARM_TEST_DIR}/test.ld)
    set_target_properties(arm-test-${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX .elf
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/arm-tests LINK_DEPENDS ${ARM_TEST_DIR}/test.ld)
endforeach()
