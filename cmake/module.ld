/* Gathers a loadable module into few sections. It stays relocatable: the kernel links it when it is loaded. */
SECTIONS {
  .text 0 : { *(.text .text.*) }
  .rodata 0 : { *(.rodata .rodata.*) }
  .data 0 : { *(.data .data.*) }
  .bss 0 : { *(.bss .bss.* COMMON) }
  test_cases 0 : {
    PROVIDE(__start_test_cases = .);
    *(test_cases)
    PROVIDE(__stop_test_cases = .);
  }
  .init_array 0 : { *(.init_array* .ctors*) }
  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
ASSERT(SIZEOF(.init_array) == 0, "a module cannot have static constructors")
