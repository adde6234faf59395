"""An interrupt that comes while a system call or a fault leaves through registers, before its status word is
written, sends it back to look again from the start of its way; and the program sees what it would have seen with none.

Each way has two such writes: the quick one, when none of the program's windows has moved, and the buffered one, which
puts them back from the window buffer. The machine runs on one processor, stopped by the debugger just before one of
them. A key typed at the console then makes the serial port's interrupt pending, and the processor takes it at that
instruction as soon as it goes on."""
import re
import subprocess

from harness import boot, case, expect, main
from launcher import CROSS, build_folder
from launcher.probe import Probe

PROGRAM = "/tests/interrupted_exit"
SYSTEM_INTERRUPTS_PENDING = 0xFD410000  # as the kernel maps the interrupt controller
PC, O0, L1, L2, I0 = 68, 8, 17, 18, 24
KERNEL = build_folder(checked=True) / "kernel"


class Way:
    """A way out whose stretch from `start` up to `looked` an interrupt sends back to `start`; where the program goes
    on once it has left, and what its outs are then, from the registers at a write."""

    def __init__(self, start, looked, user_pc_at, outs_at):
        self.start, self.looked, self.user_pc_at, self.outs_at = start, looked, user_pc_at, outs_at


# A call goes on past the trap. Its results are still in the trap window's outs, and the program's other outs in its ins.
CALL = Way("system_call_exit", "system_call_looked", lambda r: r[L2], lambda r: r[O0 : O0 + 2] + r[I0 + 2 : I0 + 8])
# A fault goes back to the instruction that faulted.
FAULT = Way("fault_exit", "fault_looked", lambda r: r[L1], lambda r: r[I0 : I0 + 8])

# Each write, by the label at or after which it is the first, and how the program gets there.
WRITES = [
    ("a system call's quick way", CALL, "system_call_exit", ["call"]),
    ("a system call's buffered way", CALL, "system_call_otherwise", ["call", "deep"]),
    ("a fault's quick way", FAULT, "fault_exit", ["refault", "flushed"]),
    ("a fault's buffered way", FAULT, "fault_with_windows", ["fault"]),
]


def address(symbol, program=KERNEL):
    found = re.search(rf"^(\w+) \w {symbol}$", subprocess.run([CROSS + "nm", program], capture_output=True,
        text=True).stdout, re.M)
    return int(found[1], 16)


def status_word_writes(start, end):
    """Every write of the status word from `start` up to `end`."""
    text = subprocess.run([CROSS + "objdump", "-d", f"--start-address={start:#x}", f"--stop-address={end:#x}", KERNEL],
        capture_output=True, text=True).stdout
    return [int(at, 16) for at in re.findall(r"^\s*([0-9a-f]+):.*\bwr\s.*%psr$", text, re.M)]


def write_after(way, label):
    return next(write for write in status_word_writes(address(way.start), address(way.looked))
        if write >= address(label))


def make_interrupt_pending(machine, probe):
    machine.send(b"x")
    while probe.read_word(SYSTEM_INTERRUPTS_PENDING) == 0:
        machine.step(patience=0.01)


def leave_interrupted(way, label, arguments):
    write = write_after(way, label)
    with boot("--cpus=1", "--", PROGRAM, *arguments) as machine:
        machine.await_text("leaving")
        with Probe(machine.debug_socket, machine.kernel) as probe:
            start = address(way.start)
            probe.breakpoint(write)
            registers = probe.resume()
            probe.breakpoint(write, on=False)
            user_pc, outs = way.user_pc_at(registers), way.outs_at(registers)
            make_interrupt_pending(machine, probe)
            probe.breakpoint(start)
            probe.breakpoint(user_pc)
            registers = probe.resume()
            expect(registers[PC] == start, f"left from {probe.describe(registers[PC])}, not from the start of {way.start}")
            probe.breakpoint(start, on=False)
            registers = probe.resume()
            expect(registers[PC] == user_pc, f"stopped at {probe.describe(registers[PC])}")
            expect(registers[O0 : O0 + 8] == outs, f"the program's outs are {registers[O0 : O0 + 8]}, not {outs}")
            probe.breakpoint(user_pc, on=False)
            probe.write_word(address("stop", program=f"{machine.kernel.parent}/files{PROGRAM}.debug"), 1)
        expect(machine.finish() == 0, machine)


@case("every write of the status word that an interrupt sends back from has a case below")
def _():
    for way in CALL, FAULT:
        covered = {write_after(way, label) for _, of, label, _ in WRITES if of is way}
        writes = status_word_writes(address(way.start), address(way.looked))
        expect(set(writes) == covered, f"{way.start}: writes at {list(map(hex, writes))}, cases for {list(map(hex, covered))}")


for name, way, label, arguments in WRITES:
    case(name)(lambda way=way, label=label, arguments=arguments: leave_interrupted(way, label, arguments))


main()
