/* The firmware loads the kernel at physical 0x4000, and the boot archive at 8 MB. */
OUTPUT_FORMAT(elf32-sparc)
ENTRY(_start)

SECTIONS {
  . = 0xf0004000;
  .text : {
    kernel_text = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  kernel_text_end = .;

  /* Code never shares a page with data that changes: an emulator pays dearly for each such store. */
  . = ALIGN(4096);
  .data : {
    kernel_data = .;
    *(.data .data.*)
  }
  .init_array : { *(.init_array* .ctors*) }
  .bss : ALIGN(8) {
    kernel_bss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
  }
  kernel_end = .;

  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}

ASSERT(kernel_end <= 0xf0800000, "the kernel would run into the boot archive")
ASSERT(SIZEOF(.init_array) == 0, "the kernel cannot have static constructors")
