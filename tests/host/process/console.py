"""What only shows from outside: a system without init, a shutdown, a forced dump, a core file, a traceback."""
import re
import subprocess
import tempfile

from harness import case, expect, main, run
from launcher import CROSS
from launcher.machine import FAILED


@case("an init that is missing, or whose name is too long, is fatal")
def _():
    for name, error in ("/nowhere", 2), ("/" * 120 + "etc/init", 78):
        machine = run(f"--flags=-i {name}")
        expect(machine.result == FAILED and f"Can't invoke {name}, error {error}" in machine.text(), machine)


@case("a shutdown ends processes in every state, syncs, and stops the machine")
def _():
    machine = run("--", "/tests/meddle", "2")
    text = machine.text()
    expect(not machine.timed_out and "syncing file systems" in text and not re.search("uadmin|panic", text), machine)


@case("a reboot does not wait for any of that")
def _():
    machine = run("--", "/tests/meddle", "1")
    expect(not machine.timed_out and not re.search("syncing|uadmin|panic", machine.text()), machine)


@case("a forced dump is a panic")
def _():
    machine = run("--", "/tests/meddle", "5")
    expect(machine.result == FAILED and "forced crash dump initiated at user request" in machine.text(), machine)


@case("readelf accepts a core file")
def _():
    machine = run("--", "/tests/crash")
    expect(machine.result == 0, machine)
    with tempfile.NamedTemporaryFile() as core:
        core.write(bytes.fromhex(machine.text("run")))
        core.flush()
        result = subprocess.run([CROSS + "readelf", "-hln", core.name], capture_output=True, text=True)
    shown = result.stdout
    expect(result.returncode == 0 and not result.stderr, str(result))
    expect("CORE" in shown and shown.count("LOAD") >= 2 and shown.count("Kivra") == 3, shown)


@case("a traceback names a module's calls, and the system goes on")
def _():
    machine = run("--", "/bin/modload", "misc/nest")
    frames = r"traceback: %sp.* nest:inner_call\+.*%l0-7:.* nest:outer_call\+.*:modinstall\+.*end of traceback"
    expect(machine.result == 1 and re.search(frames, machine.text(), re.S), machine)


main()
