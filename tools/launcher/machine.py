"""One boot of the emulated machine.

The system marks the stages of a boot on the console with lines of its own, each starting with a record separator:
"start" when the firmware hands over, "run" when init has the console, "exit N" when the program is done, and "panic".
"""
import ctypes
import os
import platform
import re
import select
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

from . import Refusal, build_folder, coverage
from .archive import Archive, Entry
from .options import parse_boot_options
from .probe import Probe, fold_threads

TIMED_OUT = 124
FAILED = 125

MARK = re.compile(rb"\x1ekivra ([a-z]+) ?(\d*)\r*\n")
PARTIAL_MARK = re.compile(rb"\x1e[a-z0-9 ]{0,20}\r*\Z")
MAX_DISKS = 4


def make_archive(options):
    image = parse_boot_options((build_folder(options.checked) / "image.options").read_text().splitlines())
    archive = Archive()
    for host_file, path in image.add + options.add:
        archive.add(host_file, path)
    for path, line in image.append + options.append:
        archive.append_line(path, line)
    for name, value in options.set:
        archive.append_line("etc/system", f"set {name}={value}")
    if coverage.folder():
        archive.append_line("etc/system", coverage.LOADS_LINE)
    if options.program:
        archive.put("etc/launch", Entry(stat.S_IFREG | 0o600, b"".join(os.fsencode(a) + b"\0" for a in options.program)))
    archive.add_nodes()
    return archive.pack()


def processors(options):
    if options.count_instructions:
        return ["-smp", "1", "-icount", "shift=0,sleep=off"]
    # Only a host whose memory order is as strong as the guest's may run the processors in parallel.
    threads = "multi" if platform.machine() in ("x86_64", "AMD64") else "single"
    return ["-smp", str(options.cpus), "-accel", f"tcg,thread={threads}"]


def die_with_parent():
    set_parent_death_signal = 1
    ctypes.CDLL(None).prctl(set_parent_death_signal, signal.SIGKILL)


class Machine:
    """Use it in a `with`, which leaves no emulator behind."""

    def __init__(self, options, emulator_options=()):
        if len(options.disk) + len(options.scratch_disk) > MAX_DISKS:
            raise Refusal(f"the machine takes at most {MAX_DISKS} disks")
        archive = make_archive(options)
        self.options = options
        self.kernel = build_folder(options.checked) / "kernel"
        self.scratch = tempfile.TemporaryDirectory(prefix="kivra-")
        self.debug_socket = f"{self.scratch.name}/debug"
        self.emulator_log = Path(self.scratch.name, "log")
        Path(self.scratch.name, "archive").write_bytes(archive)
        self.recorder = coverage.Recorder(self.scratch.name) if coverage.folder() else None
        if self.recorder:
            emulator_options = [*emulator_options, *self.recorder.emulator_options()]

        self.stage = "firmware"
        self.printed = {"firmware": bytearray()}  # by stage, in order
        self.reached_at = {}
        self.exit_status = None
        self.ended = False
        self.timed_out = False
        self.on_output = lambda stage, data: None
        self.undecided = b""
        self.deadline = options.timeout and time.monotonic() + options.timeout

        command = ["qemu-system-sparc", "-M", "SS-20", "-m", str(options.memory), *processors(options)]
        command += ["-nographic", "-vga", "none", "-nic", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
        command += ["-kernel", self.kernel, "-initrd", f"{self.scratch.name}/archive"]
        command += ["-append", f"kivra {options.flags}".strip(), "-gdb", f"unix:{self.debug_socket},server=on,wait=off"]
        # A scratch disk is the boot's own, so that boots of one suite may run at once.
        scratch_disks = [Path(self.scratch.name, f"disk{unit}") for unit in range(len(options.scratch_disk))]
        for disk, megabytes in zip(scratch_disks, options.scratch_disk):
            with open(disk, "wb") as image:
                image.truncate(megabytes << 20)
        for unit, disk in enumerate([*options.disk, *scratch_disks]):
            command += ["-drive", f"file={os.path.abspath(disk).replace(',', ',,')},format=raw,if=scsi,unit={unit}"]
        with open(self.emulator_log, "w") as log:
            self.emulator = subprocess.Popen([*command, *emulator_options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=None if options.show_firmware else log, bufsize=0, start_new_session=True, preexec_fn=die_with_parent)
        os.set_blocking(self.emulator.stdin.fileno(), False)
        self.unsent = b""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()
        if self.recorder:
            self.recorder.save(self.kernel)
        self.scratch.cleanup()

    def kill(self):
        self.emulator.kill()
        self.emulator.wait()

    def send(self, data):
        """Types at the console."""
        self.unsent += data

    def step(self, also_readable=(), patience=None):
        """Waits for something to happen, and deals with it. Returns those of `also_readable` that are."""
        left = max(self.deadline - time.monotonic(), 0) if self.deadline else None
        if left == 0:
            self.timed_out = True
            return []
        wait = min((limit for limit in (left, patience) if limit is not None), default=None)
        keyboard = [self.emulator.stdin] if self.unsent else []
        readable, writable, _ = select.select([self.emulator.stdout, *also_readable], keyboard, [], wait)
        if self.emulator.stdout in readable:
            self.receive(self.emulator.stdout.read(65536))
        elif writable:
            try:
                self.unsent = self.unsent[self.emulator.stdin.write(self.unsent[:4096]) or 0 :]
            except BrokenPipeError:
                self.unsent = b""
        return [file for file in also_readable if file in readable]

    @property
    def running(self):
        return not (self.ended or self.timed_out)

    def receive(self, data):
        self.ended = not data
        if self.recorder:
            data = self.recorder.take_sayings(data, self.ended)
        data = self.undecided + data
        while mark := MARK.search(data):
            self.record(data[: mark.start()])
            self.stage = mark[1].decode()
            self.printed.setdefault(self.stage, bytearray())
            self.reached_at.setdefault(self.stage, time.monotonic())
            if self.stage == "exit":
                self.exit_status = int(mark[2] or 0)
            data = data[mark.end() :]
        partial = not self.ended and PARTIAL_MARK.search(data)
        decided = partial.start() if partial else len(data)
        self.record(data[:decided])
        self.undecided = data[decided:]

    def record(self, data):
        if data:
            self.printed[self.stage] += data
            self.on_output(self.stage, data)

    def text(self, *stages):
        """What was printed in those stages; by default, in all after the firmware's."""
        stages = stages or [stage for stage in self.printed if stage != "firmware"]
        return b"".join(self.printed.get(stage, b"") for stage in stages).decode(errors="replace").replace("\r", "")

    def wait(self):
        while self.running:
            self.step()
        return self.status

    @property
    def status(self):
        if "panic" in self.printed:
            return FAILED
        if self.timed_out:
            return TIMED_OUT
        if self.emulator.wait() != 0 or "run" not in self.printed:
            return FAILED
        if self.options.program:
            return FAILED if self.exit_status is None else self.exit_status
        return 0

    def explain_hang(self):
        """Says where each processor is, and has the kernel show its threads."""
        try:
            with Probe(self.debug_socket, self.kernel) as probe:
                report = probe.where_processors_are()
                probe.set_word("watchdog_bit", 1)
        except OSError as error:  # the console's tail still says something
            report = f"the debugging port did not answer: {error}\n"
        self.on_output, self.deadline, self.timed_out = lambda *_: None, time.monotonic() + 10, False
        self.wait()
        self.timed_out = True
        return report + fold_threads(self.text("hang"))

    def explain_failure(self):
        """What a run that ended with TIMED_OUT or FAILED has to say for itself, besides what it printed."""
        if "panic" in self.printed:
            return ""
        if self.timed_out:
            return f"the time limit of {self.options.timeout} s has passed\n" + self.explain_hang()
        complaints = [line for line in self.emulator_log.read_text().splitlines(True) if "warning" not in line]
        return "the machine stopped by itself\n" + "".join(complaints[:30])
