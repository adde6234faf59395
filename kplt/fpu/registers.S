// The only code that touches the floating-point registers. The unit is always on in the kernel.

	.text

	.macro function name
	.globl \name
	.type \name, #function
	.align 4
\name:
	.endm

#define EVERY_SINGLE 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
#define EVERY_DOUBLE 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30

// A register cannot be named by a variable: so jump into a table of two instructions for each, chosen by %o1.
	.macro jump_into_table
	set	1f, %g1
	sll	%o1, 3, %o1
	jmp	%g1 + %o1
	 nop
1:
	.endm

// void store_single(uint32_t* to, uint32_t n)
function store_single
	jump_into_table
	.irp n, EVERY_SINGLE
	retl
	 st	%f\n, [%o0]
	.endr

// void load_single(const uint32_t* from, uint32_t n)
function load_single
	jump_into_table
	.irp n, EVERY_SINGLE
	retl
	 ld	[%o0], %f\n
	.endr

// void store_registers(uint64_t* to)
function store_registers
	.irp n, EVERY_DOUBLE
	std	%f\n, [%o0 + 4 * \n]
	.endr
	retl
	 nop

// void load_registers(const uint64_t* from)
function load_registers
	.irp n, EVERY_DOUBLE
	ldd	[%o0 + 4 * \n], %f\n
	.endr
	retl
	 nop

// void store_fsr(uint32_t* to)
function store_fsr
	retl
	 st	%fsr, [%o0]

// void load_fsr(const uint32_t* from)
function load_fsr
	retl
	 ld	[%o0], %fsr

	.section .note.GNU-stack, "", @progbits
