"""Boots without a usable instance file."""
import tempfile

from harness import boot, case, expect, main, run


def instance_file(text):
    file = tempfile.NamedTemporaryFile("w")
    file.write(text)
    file.flush()
    return file


@case("an empty instance file stops the boot")
def _():
    with instance_file("") as file:
        machine = run(f"--add={file.name}:/etc/path_to_inst", "--", "/bin/echo", "booted")
    expect("Cannot open '/etc/path_to_inst'" in machine.text() and "booted" not in machine.text(), machine)


@case("the bootstrap mark starts the system with default numbers")
def _():
    with instance_file("#path_to_inst_bootstrap_1\n") as file:
        machine = run(f"--add={file.name}:/etc/path_to_inst", "--flags=-v", "--", "/bin/echo", "booted")
    expect("Using default device instance data" in machine.text() and machine.result == 0, machine)


@case("on request the boot offers to rebuild an empty file, until it is answered")
def _():
    file = instance_file("")
    with file, boot(f"--add={file.name}:/etc/path_to_inst", "--flags=-av", "--", "/bin/echo") as machine:
        machine.await_text("Name of system file")
        machine.send(b"\r")
        for answer in (b"perhaps\r", b"Y\r"):
            machine.await_text(r"Do you want to rebuild this file \[n\]\? ")
            machine.send(answer)
        machine.await_text("Using default device instance data")
        expect(machine.finish() == 0, machine)


main()
