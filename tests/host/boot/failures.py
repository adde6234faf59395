"""A panic or a hang fails its run, and says where it happened."""
import re

from harness import case, expect, main, run, tail
from launcher.machine import FAILED, TIMED_OUT


def goes_wrong(kind, status, pattern, *options):
    machine = run(f"--set=mishap:kind={kind}", *options, "--", "/bin/modload", "misc/mishap")
    expect(machine.result == status and re.search(pattern, tail(machine), re.S), machine)


@case("a panic shows its message and a trace through module and kernel")
def _():
    goes_wrong(0, FAILED, r"panic\[cpu\d\].*deliberate, number 7.*go_wrong.*_init.*modinstall")


@case("a bad pointer shows the registers")
def _():
    goes_wrong(1, FAILED, r"data fault.*address 1000\n.*o0-7.*go_wrong")


@case("a stack overflow is a panic")
def _():
    goes_wrong(2, FAILED, r"kernel stack overflow.*descend")


@case("a hang ends at the time limit, and shows what each thread waits for")
def _():
    goes_wrong(3, TIMED_OUT, r"time limit.*cpu 3:.*sema_p.*go_wrong", "--timeout=30")


main()
