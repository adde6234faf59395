"""Drives boots from outside.

Run as a module, it boots one suite and judges its TAP lines. A host suite imports it instead:

    from harness import boot, case, expect, main, run, run_suite

    @case("a missing init is fatal")
    def _():
        machine = run("--flags=-i /nowhere")
        expect("Can't invoke" in machine.text(), machine)

    main()

Each boot gets the suite's own options (its fixtures and RUN) and then those of the call, as for `./kivra run`.
"""
import re
import sys
import traceback

from launcher.machine import FAILED, Machine
from launcher.options import parse_boot_options
from launcher.probe import symbolise

DEFAULT_TIMEOUT = 420  # generous: a busy host can be ten times slower
TAIL_LINES = 400

cases = []


class Failure(Exception):
    pass


def expect(condition, evidence=""):
    """Fails the case unless `condition` holds. The evidence is a text, or a machine whose console is shown."""
    if not condition:
        raise Failure(tail(evidence) if isinstance(evidence, Machine) else evidence)


def tail(machine):
    lines = (machine.text() or machine.text("firmware")).splitlines(True)[-TAIL_LINES:]
    return symbolise("".join(lines) + machine.explanation, machine.kernel)


class Session(Machine):
    explanation = ""
    seen = 0

    def finish(self):
        """Waits for the machine to end, and returns the launcher's status."""
        status = self.wait()
        if self.timed_out or status == FAILED:
            self.explanation = self.explain_failure()
            self.printed.pop("hang", None)
        return status

    def await_text(self, pattern):
        """Waits until the console shows `pattern`, after what was last awaited. Returns the match."""
        while not (match := re.compile(pattern).search(self.text(), self.seen)):
            if not self.running:
                self.finish()
                raise Failure(f"never saw {pattern!r} in:\n{tail(self)}")
            self.step()
        self.seen = match.end()
        return match


def boot(*arguments, checked=True, emulator_options=()):
    """A running machine, for use in a `with`."""
    options = parse_boot_options([*sys.argv[1:], *map(str, arguments)])
    options.timeout = options.timeout or DEFAULT_TIMEOUT
    options.checked = checked
    return Session(options, emulator_options)


def run(*arguments, **keywords):
    """A machine that has run to its end; `result` is the launcher's status."""
    with boot(*arguments, **keywords) as machine:
        machine.result = machine.finish()
        return machine


def run_suite(*arguments, **keywords):
    """Runs a program that prints TAP, and fails unless every case passed and the last line came."""
    machine = run(*arguments, **keywords)
    text = machine.text("run")
    passed = len(re.findall(r"^ok \d+", text, re.M))
    expect(machine.result == 0 and passed > 0 and re.search(rf"^1\.\.{passed}$", text, re.M), machine)
    expect(not re.search(r"^not ok|^# check failed", text, re.M), machine)
    return machine


def case(name):
    return lambda function: cases.append((name, function))


def main():
    failures = 0
    for number, (name, function) in enumerate(cases, start=1):
        try:
            function()
            print(f"ok {number} - {name}", flush=True)
        except Exception:
            failures += 1
            print(f"not ok {number} - {name}\n{traceback.format_exc()}", flush=True)
    print(f"1..{len(cases)}")
    sys.exit(failures != 0 or not cases)


if __name__ == "__main__":
    try:
        print(run_suite().text("run"))
    except Failure as failure:
        sys.exit(str(failure))
