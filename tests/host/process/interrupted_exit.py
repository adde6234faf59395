"""An interrupt that comes while a system call or a fault leaves through registers, before its status word is
written, sends it back to look again from the start of its way; and the program sees what it would have seen with none.

The machine runs on one processor, stopped by the debugger just before a write of the status word on the way. A key
typed at the console then makes the serial port's interrupt pending, and the processor takes it at that instruction as
soon as it goes on."""
import re

from harness import boot, case, expect, main
from launcher.probe import Probe

PROGRAM = "/tests/interrupted_exit"
SYSTEM_INTERRUPTS_PENDING = 0xFD410000  # as the kernel maps the interrupt controller
PC, O0, L1, L2, I0 = 68, 8, 17, 18, 24


def status_word_writes(probe, start, end):
    """Every write of the status word from `start` up to `end`: each turns traps off."""
    text = probe.tool("objdump", "-d", f"--start-address={start:#x}", f"--stop-address={end:#x}")
    return [int(address, 16) for address in re.findall(r"^\s*([0-9a-f]+):.*\bwr\s.*%psr$", text, re.M)]


def make_interrupt_pending(machine, probe):
    machine.send(b"x")
    while probe.read_word(SYSTEM_INTERRUPTS_PENDING) == 0:
        machine.step(patience=0.01)


def leave_interrupted(kind, way, looked, user_pc_at, outs_at):
    with boot("--cpus=1", "--", PROGRAM, kind) as machine:
        machine.await_text("leaving")
        with Probe(machine.debug_socket, machine.kernel) as probe:
            start = probe.address(way)
            writes = status_word_writes(probe, start, probe.address(looked))
            for write in writes:
                probe.breakpoint(write)
            registers = probe.resume()
            for write in writes:
                probe.breakpoint(write, on=False)
            user_pc, outs = user_pc_at(registers), outs_at(registers)
            make_interrupt_pending(machine, probe)
            probe.breakpoint(start)
            probe.breakpoint(user_pc)
            registers = probe.resume()
            expect(registers[PC] == start, f"left from {probe.describe(registers[PC])}, not from the start of {way}")
            probe.breakpoint(start, on=False)
            registers = probe.resume()
            expect(registers[PC] == user_pc, f"stopped at {probe.describe(registers[PC])}")
            expect(registers[O0 : O0 + 8] == outs, f"the program's outs are {registers[O0 : O0 + 8]}, not {outs}")
            probe.breakpoint(user_pc, on=False)
            probe.write_word(probe.address("stop", program=f"{machine.kernel.parent}/files{PROGRAM}.debug"), 1)
        expect(machine.finish() == 0, machine)


@case("a system call's way out")
def _():
    # It goes on past the trap. Its results are still in the trap window's outs, and the program's other outs in its ins.
    leave_interrupted("call", "system_call_exit", "system_call_looked", lambda r: r[L2],
        lambda r: r[O0 : O0 + 2] + r[I0 + 2 : I0 + 8])


@case("a fault's way out")
def _():
    # It goes back to the instruction that faulted.
    leave_interrupted("fault", "fault_exit", "fault_looked", lambda r: r[L1], lambda r: r[I0 : I0 + 8])


main()
