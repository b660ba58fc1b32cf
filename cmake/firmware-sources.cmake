# The firmware's source tree, shared by the board build and the host build.
set(FW_DIR ${CMAKE_SOURCE_DIR}/firmware)

set(FW_INCLUDE_DIRS
    ${FW_DIR}
    ${FW_DIR}/CORE
    ${FW_DIR}/USER
    ${FW_DIR}/STM32F10x_FWLib/inc
)

# Library, system services, drivers, start-up: everything but an application's main.
file(GLOB FW_LIBRARY_SOURCES CONFIGURE_DEPENDS ${FW_DIR}/STM32F10x_FWLib/src/*.cpp)
file(GLOB FW_SYSTEM_SOURCES CONFIGURE_DEPENDS ${FW_DIR}/SYSTEM/*/*.cpp)
file(GLOB FW_HARDWARE_SOURCES CONFIGURE_DEPENDS ${FW_DIR}/HARDWARE/*/*.cpp)
# What the example applications share (unused by the servo image, so its link drops it).
file(GLOB FW_EXAMPLE_COMMON_SOURCES CONFIGURE_DEPENDS ${FW_DIR}/examples/common/*.cpp)
set(FW_COMMON_SOURCES
    ${FW_LIBRARY_SOURCES}
    ${FW_SYSTEM_SOURCES}
    ${FW_HARDWARE_SOURCES}
    ${FW_EXAMPLE_COMMON_SOURCES}
    ${FW_DIR}/CORE/startup.cpp
    ${FW_DIR}/USER/system_stm32f10x.cpp
    ${FW_DIR}/USER/stm32f10x_it.cpp
)

# Applications: the servo sweep and the examples, each one main.
set(FW_APPS servo)
set(FW_APP_servo_MAIN ${FW_DIR}/USER/main.cpp)
file(GLOB FW_EXAMPLE_MAINS CONFIGURE_DEPENDS ${FW_DIR}/examples/*/main.cpp)
foreach(example_main IN LISTS FW_EXAMPLE_MAINS)
    get_filename_component(example_dir ${example_main} DIRECTORY)
    get_filename_component(example ${example_dir} NAME)
    list(APPEND FW_APPS ${example})
    set(FW_APP_${example}_MAIN ${example_main})
endforeach()

set(FW_WARNINGS -Wall -Wextra -Werror)
