# What a folder's CMakeLists.txt may say. Folders below it are found without being named.
#
#   kivra_core(FILE...)       sources of the core, corekrn
#   kivra_platform(FILE...)   sources of the platform layer, kplt
#   kivra_module(DIR/NAME SOURCES FILE... [CONF FILE])     /kernel/DIR/NAME and NAME.conf in the boot archive
#   kivra_program(PATH SOURCES FILE... [OPTIONS FLAG...])  the user program /PATH
#   kivra_file(PATH FILE)     a plain file of the boot archive
#   kivra_append(PATH LINE)   one more line for such a file
#
# For tests. A fixture is in the archive only of the suites that name it.
#
#   kivra_fixture(DIR/NAME SOURCES FILE... [CONF FILE] [MAJOR N] [APPEND PATH:LINE...])   a module
#   kivra_fixture_program(PATH SOURCES FILE... [OPTIONS FLAG...] [LINK FLAG...])
#   kivra_user_suite(NAME SOURCES FILE... [OPTIONS FLAG...] [FIXTURES ...] [RUN OPTION...])   runs as /tests/NAME
#   kivra_kernel_suite(NAME SOURCES FILE... [FIXTURES ...] [RUN OPTION...])                   a module's _init
#   kivra_host_suite(NAME SCRIPT FILE [FIXTURES ...] [RUN OPTION...])                         see tests/host/harness.py
#
# RUN takes the options of `./kivra run`, such as --set, --memory, --timeout and --append.

set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(KIVRA_LD ${CROSS}ld -m elf32_sparc -z noexecstack --no-warn-rwx-segments)
# Fails a link of kernel code that reads the condition codes after a save before setting them.
set(KIVRA_CHECK_SAVES python3 ${CMAKE_SOURCE_DIR}/tools/check-saves ${CROSS}objdump)
set(KIVRA_GENERATED ${CMAKE_BINARY_DIR}/generated)

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

add_library(freestanding INTERFACE)
target_include_directories(freestanding INTERFACE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(freestanding INTERFACE
  -g -fno-pie -ffreestanding -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  $<$<COMPILE_LANGUAGE:CXX>:
    -std=c++20 -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing
    -fno-asynchronous-unwind-tables -fno-stack-protector
    -Wall -Wextra -Wshadow -Werror -Wno-missing-field-initializers>)

# %g7 is the current thread; %g5 and %g6 belong to mutex_enter. Functions are compared by address, so none are folded.
# An address is a plain number, and a range may be longer than half of all there are.
add_library(in_kernel INTERFACE)
target_link_libraries(in_kernel INTERFACE freestanding)
target_compile_options(in_kernel INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-mno-fpu -ffixed-g5 -ffixed-g6 -ffixed-g7 -fno-ipa-icf -fwrapv-pointer
    -Wframe-larger-than=2048>)
if(KIVRA_CHECKED)
  target_compile_definitions(in_kernel INTERFACE KIVRA_CHECKED)
  target_compile_options(in_kernel INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-O1 -fsanitize=undefined -fno-sanitize=pointer-overflow -fsanitize-undefined-trap-on-error>)
else()
  target_compile_options(in_kernel INTERFACE -O2)
endif()

add_library(in_user INTERFACE)
target_link_libraries(in_user INTERFACE freestanding)
target_compile_options(in_user INTERFACE -O2 -ffunction-sections -fdata-sections)

foreach(half core platform)
  add_library(${half} OBJECT)
  target_link_libraries(${half} PRIVATE in_kernel)
endforeach()

# All that `./kivra run` needs.
add_custom_target(image ALL)

function(kivra_add_folders)
  foreach(top ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt)
    foreach(list ${lists})
      cmake_path(GET list PARENT_PATH folder)
      add_subdirectory(${folder})
    endforeach()
  endforeach()
endfunction()

function(kivra_core)
  target_sources(core PRIVATE ${ARGN})
endfunction()

function(kivra_platform)
  target_sources(platform PRIVATE ${ARGN})
endfunction()

# A bundle is a target and the launcher options that put its files into the boot archive. `image` is one.
function(_kivra_bundle_add bundle)
  set_property(TARGET ${bundle} APPEND PROPERTY RUN_OPTIONS ${ARGN})
endfunction()

function(_kivra_target_name out name)
  string(REPLACE "/" "." target ${name})
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Compiles SOURCES, links them by LINK, and makes a bundle that puts the result at /PATH without its debugging data.
function(_kivra_binary name path)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SIDE" "SOURCES;OPTIONS;LINK;LIBRARIES")
  _kivra_target_name(target ${name})
  add_library(${target}.objects OBJECT ${arg_SOURCES})
  target_link_libraries(${target}.objects PRIVATE ${arg_SIDE})
  target_compile_options(${target}.objects PRIVATE ${arg_OPTIONS})

  set(inputs $<TARGET_OBJECTS:${target}.objects>)
  foreach(library ${arg_LIBRARIES})
    list(APPEND inputs $<TARGET_OBJECTS:${library}>)
  endforeach()

  set(file ${CMAKE_BINARY_DIR}/files/${path})
  cmake_path(GET file PARENT_PATH folder)
  file(MAKE_DIRECTORY ${folder})
  # Kernel code keeps no condition codes across a save: the kernel's window overflow does not put them back.
  if(arg_SIDE STREQUAL in_kernel)
    set(check COMMAND ${KIVRA_CHECK_SAVES} ${file}.debug)
  endif()
  add_custom_command(OUTPUT ${file}
    COMMAND ${KIVRA_LD} ${arg_LINK} -o ${file}.debug ${inputs} ${check}
    COMMAND ${CROSS}objcopy --strip-debug ${file}.debug ${file}
    DEPENDS ${inputs} COMMAND_EXPAND_LISTS COMMENT "Linking ${path}")
  add_custom_target(${target} ALL DEPENDS ${file})
  _kivra_bundle_add(${target} --add=${file}:/${path})
endfunction()

function(_kivra_ship name)
  _kivra_target_name(target ${name})
  get_property(options TARGET ${target} PROPERTY RUN_OPTIONS)
  _kivra_bundle_add(image ${options})
  add_dependencies(image ${target})
endfunction()

function(kivra_fixture name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONF;MAJOR" "SOURCES;APPEND;LIBRARIES")
  _kivra_binary(${name} kernel/${name} SIDE in_kernel SOURCES ${arg_SOURCES} LIBRARIES ${arg_LIBRARIES}
    LINK -r -d -T ${CMAKE_SOURCE_DIR}/cmake/module.ld --force-group-allocation)
  _kivra_target_name(target ${name})
  if(arg_CONF)
    _kivra_bundle_add(${target} --add=${CMAKE_CURRENT_SOURCE_DIR}/${arg_CONF}:/kernel/${name}.conf)
  endif()
  if(arg_MAJOR)
    cmake_path(GET name FILENAME driver)
    list(APPEND arg_APPEND "/etc/name_to_major:${driver} ${arg_MAJOR}")
  endif()
  list(TRANSFORM arg_APPEND PREPEND --append=)
  _kivra_bundle_add(${target} ${arg_APPEND})
endfunction()

function(kivra_module name)
  kivra_fixture(${ARGV})
  _kivra_ship(${name})
endfunction()

function(kivra_fixture_program path)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;OPTIONS;LIBRARIES;LINK")
  _kivra_binary(${path} ${path} SIDE in_user SOURCES ${arg_SOURCES} OPTIONS ${arg_OPTIONS}
    LIBRARIES user_library ${arg_LIBRARIES} LINK -static --gc-sections -z max-page-size=4096 ${arg_LINK})
endfunction()

function(kivra_program path)
  kivra_fixture_program(${ARGV})
  _kivra_ship(${path})
endfunction()

function(kivra_file path file)
  _kivra_bundle_add(image --add=${CMAKE_CURRENT_SOURCE_DIR}/${file}:/${path})
endfunction()

function(kivra_append path line)
  _kivra_bundle_add(image "--append=/${path}:${line}")
endfunction()

# Suites are only noted here: cmake/Suites.cmake names them to CTest once every fixture is known.
function(_kivra_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT" "FIXTURES;RUN;PROGRAM")
  add_custom_target(suite.${name})
  set_target_properties(suite.${name} PROPERTIES
    FIXTURES "${arg_FIXTURES}" RUN_OPTIONS "${arg_RUN}" PROGRAM "${arg_PROGRAM}" SCRIPT "${arg_SCRIPT}")
  set_property(GLOBAL APPEND PROPERTY KIVRA_SUITES ${name})
endfunction()

function(kivra_user_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;OPTIONS;FIXTURES;RUN")
  kivra_fixture_program(tests/${name} SOURCES ${arg_SOURCES} OPTIONS ${arg_OPTIONS} LIBRARIES user_harness)
  _kivra_suite(${name} FIXTURES tests/${name} ${arg_FIXTURES} RUN ${arg_RUN} PROGRAM /tests/${name})
endfunction()

function(kivra_kernel_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;FIXTURES;RUN")
  kivra_fixture(misc/test_${name} SOURCES ${arg_SOURCES} LIBRARIES kernel_harness)
  _kivra_suite(${name} FIXTURES misc/test_${name} ${arg_FIXTURES} RUN ${arg_RUN} PROGRAM /bin/modload misc/test_${name})
endfunction()

function(kivra_host_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT" "FIXTURES;RUN")
  _kivra_suite(${name} FIXTURES ${arg_FIXTURES} RUN ${arg_RUN} SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/${arg_SCRIPT})
endfunction()
