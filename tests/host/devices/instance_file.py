"""Boots without a usable instance file."""
import tempfile

from harness import case, expect, main, run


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


main()
