# Links the core into one relocatable object, and that with the platform layer into the kernel.
set(corekrn ${CMAKE_BINARY_DIR}/corekrn)
set(kernel ${CMAKE_BINARY_DIR}/kernel)
set(script ${CMAKE_SOURCE_DIR}/kplt/boot/kernel.ld)

add_custom_command(OUTPUT ${corekrn}
  COMMAND ${KIVRA_LD} -r -o ${corekrn} $<TARGET_OBJECTS:core>
  DEPENDS $<TARGET_OBJECTS:core> COMMAND_EXPAND_LISTS COMMENT "Linking corekrn")

add_custom_command(OUTPUT ${kernel} ${kernel}.sym
  COMMAND ${KIVRA_LD} -T ${script} -o ${kernel} $<TARGET_OBJECTS:platform> ${corekrn}
  COMMAND ${KIVRA_CHECK_SAVES} ${kernel}
  COMMAND ${CROSS}objcopy --strip-debug ${kernel} ${kernel}.sym
  COMMAND ${CROSS}objcopy --only-keep-debug ${kernel}.sym
  DEPENDS $<TARGET_OBJECTS:platform> ${corekrn} ${script} ${CMAKE_SOURCE_DIR}/tools/check-saves COMMAND_EXPAND_LISTS COMMENT "Linking the kernel")

add_custom_target(link_kernel DEPENDS ${kernel})
add_dependencies(image link_kernel)
_kivra_bundle_add(image --add=${kernel}.sym:/kernel/kivra.sym)

get_property(options TARGET image PROPERTY RUN_OPTIONS)
list(JOIN options "\n" options)
file(WRITE ${CMAKE_BINARY_DIR}/image.options "${options}\n")
