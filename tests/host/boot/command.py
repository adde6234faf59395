"""`./kivra run` as a user meets it."""
import os
import subprocess
import sys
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

# Says a lot, and fails an install if FAILS says so. Its sudo runs what it is given, so nothing is ever installed.
PACKAGE_MANAGER = """#!/bin/sh
seq -f "said %g" 300
case "$*" in *install*) exit ${FAILS:-0};; esac
"""
INSTALL = """
import sys
from pathlib import Path
from launcher import Refusal, build
build.INSTALL_LOG = Path(sys.argv[1])
try:
    build.require({"kivra-test-package": "kivra-test-command"})
except Refusal as refusal:
    sys.exit(str(refusal))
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


@case("an install is said in one line, and the tail of its log is shown only if it fails")
def _():
    tools = folder / "tools"
    tools.mkdir()
    for name, script in ("apt-get", PACKAGE_MANAGER), ("sudo", '#!/bin/sh\nexec "$@"\n'):
        (tools / name).write_text(script)
        (tools / name).chmod(0o755)
    log = folder / "install.log"
    for fails in 0, 1:
        environment = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}", "FAILS": str(fails)}
        command = [sys.executable, "-c", INSTALL, log]
        result = subprocess.run(command, env=environment, cwd=ROOT / "tools", capture_output=True, text=True)
        said = result.stderr.splitlines()
        expect(len(said) == 1 + 21 * fails and "installing kivra-test-package" in said[0], str(result))
        expect(log.read_text().count("said") == 600, log.read_text()[-200:])
        if fails:
            expect(said[1:-1] == [f"said {n}" for n in range(281, 301)] and str(log) in said[-1], str(result))
        else:
            expect(result.returncode == 0, str(result))


main()
