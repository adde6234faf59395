"""`./kivra run` as a user meets it."""
import subprocess
import tempfile
from pathlib import Path

from harness import case, expect, main
from launcher import CROSS, ROOT

# Prints its second argument's first byte, and exits with its argument count; or, without arguments, crashes.
FOREIGN_PROGRAM = """
        .globl _start
_start: ld [%sp + 64], %l0
        ld [%sp + 76], %o1
        cmp %l0, 1
        te 1
        mov 1, %o0; mov 1, %o2; mov 4, %g1; ta 8
        mov %l0, %o0; mov 1, %g1; ta 8
"""

scratch = tempfile.TemporaryDirectory()
folder = Path(scratch.name)


def kivra(*arguments, typed=""):
    command = [ROOT / "kivra", "run", "--timeout=420", *arguments]
    return subprocess.run(command, input=typed, capture_output=True, text=True)


@case("a program built elsewhere runs, and its status is the launcher's")
def _():
    program = folder / "program"
    compiler = [CROSS + "gcc", "-m32", "-mcpu=v8", "-nostdlib", "-static", "-no-pie", "-xassembler", "-", "-o", program]
    subprocess.run(compiler, input=FOREIGN_PROGRAM, text=True, check=True, capture_output=True)
    for arguments, status, output in (["/prog", "a", "b"], 3, "b"), (["/prog"], 128 + 5, ""):
        result = kivra("--add", f"{program}:/prog", "--", *arguments)
        expect((result.returncode, result.stdout, result.stderr) == (status, output, ""), str(result))


@case("the standard input reaches the prompt, and its end shuts down")
def _():
    result = kivra(typed="echo one two\n")
    expect(result.returncode == 0 and "one two\n# " in result.stdout, str(result))


@case("what cannot be done is refused in one line")
def _():
    (folder / "large").write_bytes(bytes(9 << 20))
    for arguments, complaint in (
        (["--cpus", "5"], "not a number from 1 to 4"),
        (["--frobnicate"], "unrecognized"),
        (["--set", "x"], "not NAME=VALUE"),
        (["--disk", "/no/such/disk"], "no such file"),
        (["--add", "/no/such/file:/x"], "No such file"),
        (["--add", f"{folder}/large:/x"], "has room for"),
    ):
        result = kivra(*arguments)
        expect(result.returncode != 0 and result.stderr.count("\n") == 1 and complaint in result.stderr, str(result))


main()
