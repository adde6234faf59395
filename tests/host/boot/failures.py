"""A panic or a hang fails its run, and says where it happened."""
import re
import time

from harness import boot, case, expect, main, run, tail
from launcher.machine import FAILED, TIMED_OUT


def goes_wrong(kind, pattern):
    machine = run(f"--set=mishap:kind={kind}", "--", "/bin/modload", "misc/mishap")
    expect(machine.result == FAILED and re.search(pattern, tail(machine), re.S), machine)


@case("a panic shows its message and a trace through module and kernel")
def _():
    goes_wrong(0, r"panic\[cpu\d\].*deliberate, number 7.*go_wrong.*_init.*modinstall")


@case("a bad pointer shows the registers")
def _():
    goes_wrong(1, r"data fault.*address 1000\n.*o0-7.*go_wrong")


@case("a stack overflow is a panic")
def _():
    goes_wrong(2, r"kernel stack overflow.*descend")


@case("a hang ends at the time limit, and shows what each thread waits for")
def _():
    with boot("--set=mishap:kind=3", "--", "/bin/modload", "misc/mishap") as machine:
        machine.await_text("hanging\n")
        machine.deadline = time.monotonic() + 1
        expect(machine.finish() == TIMED_OUT and re.search(r"time limit.*cpu 3:.*go_wrong", tail(machine), re.S), machine)


main()
