"""A machine whose clock has stopped does not hang in silence."""
from harness import case, expect, main, run, tail
from launcher.machine import FAILED


@case("a stopped clock trips the deadman")
def _():
    machine = run("--set=snooping=1", "--set=deadman_seconds=2", "--", "/bin/modload", "misc/stopped_clock")
    expect(machine.result == FAILED and "deadman: timed out after 2 seconds" in tail(machine), machine)


main()
