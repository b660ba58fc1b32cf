# Host images: the firmware's objects, compiled for the host with register proxies, linked into
# one relocatable object whose initialised and zero-initialised data sit in two named sections
# (so the simulator can restore them at every reset), plus a record describing the image.
#
#   servo_host_image(<app> [OPEN])
#
# Makes the library target fw_<app> (or fw_<app>_open). A closed image keeps only its record
# global, so images of several applications link into one program. An OPEN image keeps every
# firmware symbol for tests that call the firmware directly, with the names that collide with
# the host's C library and test runner renamed (main -> fw_main, ...).
set(SERVO_HOST_IMAGE_COLLISIONS main fputc _sys_exit __stdout)
# The C library's output calls of every image (GCC turns some printf calls into puts or putchar)
# go to the simulator's versions, which send through the image's own fputc: the serial line.
set(SERVO_HOST_IMAGE_STDIO printf puts putchar)

function(servo_host_image app)
    cmake_parse_arguments(IMG "OPEN" "" "" ${ARGN})
    set(target fw_${app})
    if(IMG_OPEN)
        set(target fw_${app}_open)
    endif()
    string(MAKE_C_IDENTIFIER ${target} tag)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})

    # The record, written in C because it takes main's address.
    set(record ${dir}/image_record.c)
    file(MAKE_DIRECTORY ${dir})
    file(WRITE ${record}.in
"#include \"core/firmware_image.h\"
#include \"irq_list.h\"
extern const firmware_handler __Vectors[];
extern void Reset_Handler(void);
extern int main(void);
extern int fputc(int, void*);
extern unsigned char __start_fw_data_${tag}[], __stop_fw_data_${tag}[];
extern unsigned char __start_fw_bss_${tag}[], __stop_fw_bss_${tag}[];
/* Weak: an image without the serial console links, and its record holds null for them. */
extern unsigned char USART_RX_STA __attribute__((weak));
extern unsigned char USART_RX_BUF[] __attribute__((weak));
const struct firmware_image firmware_image_${tag} = {
    \"${app}\", __Vectors, VECTOR_COUNT, Reset_Handler, main,
    __start_fw_data_${tag}, __stop_fw_data_${tag}, __start_fw_bss_${tag}, __stop_fw_bss_${tag},
    fputc, &USART_RX_STA, USART_RX_BUF,
};
")
    configure_file(${record}.in ${record} COPYONLY)

    add_library(${target}_objs OBJECT ${FW_COMMON_SOURCES} ${FW_APP_${app}_MAIN} ${record})
    target_include_directories(${target}_objs PRIVATE ${FW_INCLUDE_DIRS} ${SIM_CORE_INCLUDE})
    target_compile_definitions(${target}_objs PRIVATE SERVO_HOST)
    target_compile_options(${target}_objs PRIVATE ${FW_WARNINGS} -fno-common ${SERVO_FIRMWARE_HOST_FLAGS})

    set(script ${dir}/image.ld)
    file(WRITE ${script}.in
"SECTIONS {
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  fw_data_${tag} : { *(.data .data.*) }
  fw_bss_${tag} : { *(.bss .bss.* COMMON) }
}
")
    configure_file(${script}.in ${script} COPYONLY)

    set(raw ${dir}/image_raw.o)
    set(out ${dir}/image.o)
    if(IMG_OPEN)
        set(rename_args)
        foreach(sym IN LISTS SERVO_HOST_IMAGE_COLLISIONS)
            list(APPEND rename_args --redefine-sym ${sym}=fw_${sym})
        endforeach()
    else()
        set(rename_args --keep-global-symbol=firmware_image_${tag})
    endif()
    foreach(sym IN LISTS SERVO_HOST_IMAGE_STDIO)
        list(APPEND rename_args --redefine-sym ${sym}=fw_${sym})
    endforeach()
    add_custom_command(
        OUTPUT ${out}
        # Inline functions and templates resolved inside the image: left as COMDAT groups, the
        # final link would keep one image's copy and discard the others' still referenced.
        COMMAND ${CMAKE_LINKER} -r --force-group-allocation -T ${script} -o ${raw} $<TARGET_OBJECTS:${target}_objs>
        COMMAND ${CMAKE_OBJCOPY} ${rename_args} ${raw} ${out}
        DEPENDS ${target}_objs $<TARGET_OBJECTS:${target}_objs> ${script}
        COMMAND_EXPAND_LISTS
        COMMENT "Host image ${target}")
    add_library(${target} STATIC ${out})
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${target} INTERFACE sim_models)
    set_source_files_properties(${out} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()

# A library that links every closed application image and lists them by name:
#   const firmware_image* servo_find_app(const char* name); const char* servo_app_names(void);
function(servo_app_registry target)
    set(apps ${ARGN})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_registry.c)
    set(decls "")
    set(entries "")
    set(names "")
    foreach(app IN LISTS apps)
        string(MAKE_C_IDENTIFIER fw_${app} tag)
        string(APPEND decls "extern const struct firmware_image firmware_image_${tag};\n")
        string(APPEND entries "    &firmware_image_${tag},\n")
        if(names)
            string(APPEND names ", ")
        endif()
        string(APPEND names "${app}")
    endforeach()
    file(WRITE ${source}.in "#include <string.h>
#include \"core/firmware_image.h\"
${decls}
static const struct firmware_image* const apps[] = {
${entries}};
const struct firmware_image* servo_find_app(const char* name) {
    for (unsigned i = 0; i < sizeof apps / sizeof apps[0]; ++i)
        if (strcmp(apps[i]->name, name) == 0) return apps[i];
    return 0;
}
const char* servo_app_names(void) { return \"${names}\"; }
")
    configure_file(${source}.in ${source} COPYONLY)
    add_library(${target} STATIC ${source})
    target_include_directories(${target} PRIVATE ${SIM_CORE_INCLUDE})
    foreach(app IN LISTS apps)
        target_link_libraries(${target} PUBLIC fw_${app})
    endforeach()
endfunction()
