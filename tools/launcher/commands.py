"""The subcommands of `./kivra`."""
import contextlib
import os
import re
import signal
import subprocess
import sys
import termios
import time
import tty
from pathlib import Path

from . import ROOT, Refusal, build_folder, coverage
from .build import TO_DEBUG, TO_FORMAT, TO_RUN, TO_TEST, build, require, say
from .machine import FAILED, Machine
from .options import Parser, add_boot_options, parse_boot_options
from .probe import symbolise

LEAVE_KEY = b"\x1d"  # Ctrl-]
END_OF_FILE_KEY = b"\x04"


@contextlib.contextmanager
def raw_terminal(wanted):
    saved = termios.tcgetattr(0) if wanted else None
    try:
        if saved:
            tty.setraw(0)
        yield
    finally:
        if saved:
            termios.tcsetattr(0, termios.TCSADRAIN, saved)


def show_console(machine, is_raw):
    """A program's run shows only what is printed during it; a session shows the boot too."""
    options = machine.options
    shown = {"run"}
    if not options.program or "v" in options.flags or options.show_firmware:
        shown |= {"start", "exit"}
    if options.show_firmware:
        shown |= {"firmware"}

    def write(stage, data):
        if stage in shown:
            sys.stdout.buffer.write(data if is_raw else data.replace(b"\r", b""))
            sys.stdout.buffer.flush()

    machine.on_output = write
    return shown


def serve_keyboard(machine, is_raw):
    """Passes the standard input on until the machine ends. Returns False if the user leaves first."""
    keyboard = [0]
    at_line_start = True
    while machine.running:
        if not machine.step(keyboard if machine.stage == "run" and not machine.unsent else []):
            continue
        keys = os.read(0, 4096)
        if is_raw and LEAVE_KEY in keys:
            return False
        if keys:
            machine.send(keys)
            at_line_start = keys.endswith(b"\n")
        else:
            machine.send(END_OF_FILE_KEY * (1 if at_line_start else 2))
            keyboard = []
    return True


def run(options, keyboard=True):
    build(options.checked, "image")
    is_raw = not options.program and os.isatty(0)
    if is_raw:
        say("booting; `halt` or Ctrl-] leaves")
    with Machine(options) as machine:
        shown = show_console(machine, is_raw)
        with raw_terminal(is_raw):
            if keyboard and not serve_keyboard(machine, is_raw):
                return 0
        status = machine.wait()
        if machine.timed_out or status == FAILED and machine.exit_status != FAILED:
            unseen = machine.text(*{"start"} - shown, "panic")
            sys.stderr.write(symbolise(unseen, machine.kernel))
            if explanation := machine.explain_failure():
                say(symbolise(explanation, machine.kernel).rstrip())
        return status


def debug(options):
    require(TO_RUN | TO_DEBUG)
    build(options.checked, "image")
    with Machine(options, ["-S"]) as machine:
        show_console(machine, is_raw=False)
        while not Path(machine.debug_socket).exists() and machine.emulator.poll() is None:
            time.sleep(0.01)
        script = ["set architecture sparc", f"target remote {machine.debug_socket}", "break vpanic"]
        debugger = subprocess.Popen(["gdb-multiarch", "-q", machine.kernel, *(f"-ex={line}" for line in script)], cwd=machine.kernel.parent)
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the debugger's
        while debugger.poll() is None and machine.running:
            machine.step(patience=0.2)
        return debugger.wait()


def test(options):
    require(TO_RUN | TO_TEST)
    folder = build_folder(checked=True)
    if options.pattern:
        build(True, "build.ninja")
        listing = subprocess.run(["ctest", "-N", "-R", options.pattern], cwd=folder, capture_output=True, text=True)
        suites = re.findall(r"Test +#\d+: (\S+)", listing.stdout)
        if not suites:
            raise Refusal(f"no suite matches '{options.pattern}'")
        build(True, *(f"suite.{name}" for name in suites))
    else:
        build(True)
    if re.search(options.pattern, "boot"):
        build(False, "image")
    if options.coverage:
        records = folder / "coverage"
        records.mkdir(exist_ok=True)
        for old in records.glob("boot-*.json"):
            old.unlink()
        os.environ[coverage.FOLDER_VARIABLE] = str(records)
    output = "--verbose" if options.verbose else "--output-on-failure"
    status = subprocess.run(["ctest", output, "-j", str(os.cpu_count()), "-R", options.pattern or "."], cwd=folder).returncode
    if options.coverage:
        coverage.report()
    return status


def bench(_):
    programs = ("bench/bench", "bench/nothing")
    build(False, *(program.replace("/", ".") for program in programs))
    files = [f"--add={build_folder(checked=False)}/files/{program}:/{program}" for program in programs]
    boots = (["--count-instructions", "--", "/bench/bench", "costs"], ["--", "/bench/bench", "scaling"])
    return max(run(parse_boot_options([*files, *options]), keyboard=False) for options in boots)


def format_sources(options):
    require(TO_FORMAT)
    folders = [folder for folder in ROOT.iterdir() if folder.is_dir() and folder.name != "build" and folder.name[0] != "."]
    files = sorted(file for folder in folders for pattern in ("*.cc", "*.h") for file in folder.rglob(pattern))
    action = ["--dry-run", "-Werror"] if options.check else ["-i"]
    shares = [files[n :: os.cpu_count()] for n in range(os.cpu_count())]
    return max(worker.wait() for worker in [subprocess.Popen(["clang-format", *action, *share]) for share in shares if share])


def build_only(options):
    build(options.checked, *options.targets)
    return 0


def make_parser():
    parser = Parser(prog="kivra", description="Builds, runs, tests and debugs Kivra.")
    commands = parser.add_subparsers(required=True, metavar="COMMAND")

    def command(name, action, help):
        sub = commands.add_parser(name, help=help, description=help)
        sub.set_defaults(action=action)
        return sub

    add_boot_options(command("run", run, "boot to a prompt, or run one program"))
    add_boot_options(command("debug", debug, "the same, stopped, with gdb attached"))
    sub = command("test", test, "run the test suites")
    sub.add_argument("pattern", nargs="?", default="", help="only those whose names match")
    sub.add_argument("--verbose", action="store_true", help="show the output of those that pass too")
    sub.add_argument("--coverage", action="store_true", help="then list the functions of the kernel and its modules that no boot ran")
    command("bench", bench, "count the instructions that common operations take, and time how they scale over four processors")
    sub = command("format", format_sources, "format the sources")
    sub.add_argument("--check", action="store_true", help="change nothing, and fail if something would change")
    sub = command("build", build_only, "only build")
    sub.add_argument("--checked", action="store_true")
    sub.add_argument("targets", nargs="*")
    return parser


def main():
    signal.signal(signal.SIGTERM, lambda number, _: sys.exit(128 + number))
    try:
        options = make_parser().parse_args()
        return options.action(options)
    except Refusal as refusal:
        say(refusal)
        return FAILED
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        return 128 + signal.SIGPIPE
