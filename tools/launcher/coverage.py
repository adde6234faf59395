"""Which functions of the kernel and of its modules the boots ran.

With KIVRA_COVERAGE naming a folder, every boot has the emulator log each block of kernel code that it translates, and
the kernel say where it links each module. The machine keeps those sayings off the console that a test reads, and at
its end leaves in the folder one record: the kernel it booted, where each module lay, and every instruction that was
translated. `report` maps the records through the symbols and lines of the kernel and of the module files, inlined
copies included, and lists what never ran.
"""
import bisect
import functools
import json
import os
import re
import subprocess
from collections import defaultdict
from pathlib import Path

from . import CROSS, ROOT, build_folder

FOLDER_VARIABLE = "KIVRA_COVERAGE"
KERNEL_CODE = "0xf0000000..0xfcffffff"  # the kernel's image and its heap, where modules are linked
LOADS_LINE = "set moddebug|0x80000000"  # the kernel says what it loads and unloads, and each tunable it sets

# All that the kernel prints for the bit of moddebug above.
SAYINGS = re.compile(
    rb"(?:load '(?P<name>[^']+)' id \d+ loaded @ 0x(?P<text>[0-9a-f]+)/0x[0-9a-f]+ size (?P<size>\d+)/\d+"
    rb"|installing \S+, module id \d+\.|unloading \S+, module id \d+, loadcnt \d+\.|uninstalled \S+"
    rb"|module \S+ is EXCLUDED and will not be loaded|OP: [^\n]*|now it is set to '0x[0-9a-f]+'\.)\r*\n"
)
OPENINGS = (b"load '", b"installing ", b"unloading ", b"uninstalled ", b"module ", b"OP: ", b"now it is set to '")
INSTRUCTION = re.compile(rb"^0x([0-9a-f]{8}):", re.M)


def folder():
    return os.environ.get(FOLDER_VARIABLE)


def could_open_saying(tail):
    """Where in a line not yet ended a saying may have begun, or None."""
    for start in range(len(tail)):
        rest = tail[start:]
        if any(rest.startswith(opening) or opening.startswith(rest) for opening in OPENINGS):
            return start
    return None


def runs_of(addresses):
    """Sorted instruction addresses as [first, count] runs of consecutive words, which keeps a record small."""
    runs = []
    for address in sorted(addresses):
        if runs and address == runs[-1][0] + 4 * runs[-1][1]:
            runs[-1][1] += 1
        else:
            runs.append([address, 1])
    return runs


class Recorder:
    """One boot's part: the emulator's options, the console's filter and the record."""

    def __init__(self, scratch):
        self.log = Path(scratch, "translations")
        self.loads = []
        self.unfinished = b""

    def emulator_options(self):
        return ["-d", "in_asm", "-D", str(self.log), "-dfilter", KERNEL_CODE]

    def take_sayings(self, data, ended):
        """Returns what the console shows once the sayings are out; a line that may still become one waits."""
        data = self.unfinished + data
        shown = bytearray()
        while saying := SAYINGS.search(data):
            shown += data[: saying.start()]
            if saying["name"]:
                self.loads.append((saying["name"].decode(), int(saying["text"], 16), int(saying["size"])))
            data = data[saying.end() :]
        line_start = data.rfind(b"\n") + 1
        start = None if ended else could_open_saying(data[line_start:])
        cut = len(data) if start is None else line_start + start
        self.unfinished = data[cut:]
        return bytes(shown + data[:cut])

    def save(self, kernel):
        translated = INSTRUCTION.findall(self.log.read_bytes()) if self.log.exists() else []
        record = {"kernel": str(kernel), "modules": self.loads, "code": runs_of({int(word, 16) for word in translated})}
        Path(folder(), f"boot-{os.getpid()}-{id(self)}.json").write_text(json.dumps(record))


def tool(name, *arguments, given=""):
    return subprocess.run([CROSS + name, *arguments], input=given, capture_output=True, text=True).stdout


def source_of(location):
    return source_file(re.sub(r":(\d+|\?)( \(discriminator \d+\))?$", "", location))


@functools.cache
def source_file(path):
    return os.path.relpath(path, ROOT) if path.startswith("/") else "(no line information)"


class Functions:
    """The functions of one ELF file, by name and source file, and which of them ran. A function ran if an
    instruction of its own ran, or one of a copy of it that the compiler put in line into another."""

    def __init__(self, path, relocatable=False):
        self.path = path
        self.section = ["-j", ".text"] if relocatable else []
        listing = tool("nm", "-S", "-l", "-C", "--defined-only", path)
        found = re.findall(r"^([0-9a-f]+) ([0-9a-f]+) [tTwW] ([^\t\n]+)\t?(.*)$", listing, re.M)
        self.functions = sorted((int(start, 16), int(size, 16), name, source_of(where)) for start, size, name, where in found)
        self.starts = [function[0] for function in self.functions]
        self.executed = set()

    @property
    def all(self):
        return {function[2:] for function in self.functions}

    def ran(self):
        ran = set()
        for address in self.executed:
            index = bisect.bisect_right(self.starts, address) - 1
            # Aliases share a start, so every function that begins there ran.
            while index >= 0 and address < self.functions[index][0] + max(self.functions[index][1], 4):
                ran.add(self.functions[index][2:])
                index -= 1
        chains = tool("addr2line", "-a", "-f", "-i", "-C", *self.section, "-e", self.path,
                      given="\n".join(map(hex, sorted(self.executed))))
        for name, location in re.findall(r"^(?!0x[0-9a-f]+$)(.+)\n(.+:(?:\d+|\?).*)$", chains, re.M):
            ran.add((name, source_of(location)))
        return ran & self.all


def shipped_modules(build):
    """The module files of a build's boot archive, by name: what a test loads from tests/ is no part of the measure."""
    options = (Path(build) / "image.options").read_text()
    return {name: f"{path}.debug" for path, name in re.findall(r"^--add=(\S+/files/kernel/(\S+)):/kernel/\2$", options, re.M)}


def text_offset(path):
    """Where the loader puts a module's .text in its run of code and constants: sections go in order, aligned."""
    size = 0
    for line in tool("readelf", "-SW", path).splitlines():
        fields = re.match(r"\s*\[\s*\d+\] (\S+)\s+\S+\s+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) [0-9a-f]+ (\S*) +\d+ +\d+ +(\d+)", line)
        if not fields or "A" not in fields[3] or "W" in fields[3]:
            continue
        align = max(int(fields[4]), 1)
        start = -(-size // align) * align
        if fields[1] == ".text":
            return start
        size = start + int(fields[2], 16)
    return 0


class Build:
    """The kernel and the shipped modules of one build, and the code of each that the boots ran."""

    def __init__(self, folder_name):
        self.kernel = Functions(Path(folder_name) / "kernel")
        shipped = shipped_modules(folder_name)
        self.modules = {name: Functions(path, relocatable=True) for name, path in shipped.items()}
        self.text_offsets = {name: text_offset(path) for name, path in shipped.items()}
        self.overlaps = 0

    def add(self, record):
        """Takes in one boot. Code that lay where two modules had been linked in turn counts for both."""
        bounds = sorted({edge for _, text, size in record["modules"] for edge in (text, text + size)})
        pieces = [[(name, text) for name, text, size in record["modules"] if text <= low < text + size] for low in bounds]
        for first, count in record["code"]:
            if not bounds or first + 4 * count <= bounds[0]:  # the kernel's own image lies below every module
                self.kernel.executed.update(range(first, first + 4 * count, 4))
                continue
            for address in range(first, first + 4 * count, 4):
                index = bisect.bisect_right(bounds, address) - 1
                places = pieces[index] if index >= 0 else []
                self.overlaps += len({name for name, _ in places}) > 1
                for name, text in places:
                    if name in self.modules:
                        self.modules[name].executed.add(address - text - self.text_offsets[name])
                if not places:
                    self.kernel.executed.add(address)

    def measure(self):
        """(every function, those that ran) of the kernel and of the modules. A source that several modules link ran
        if any of their copies did."""
        modules = self.modules.values()
        return {
            "kernel": (self.kernel.all, self.kernel.ran()),
            "modules": (set().union(*(f.all for f in modules)), set().union(*(f.ran() for f in modules))),
        }


def report():
    """Prints what never ran, by folder and file, and the figures."""
    records = [json.loads(path.read_text()) for path in sorted(Path(folder()).glob("boot-*.json"))]
    checked = str(build_folder(checked=True))
    builds = {checked: Build(checked)}
    for record in records:
        build = str(Path(record["kernel"]).parent)
        builds.setdefault(build, Build(build) if build != checked else builds[checked]).add(record)

    # The checked build is the measure: a function ran if it ran in either build.
    measures = [build.measure() for build in builds.values()]
    unrun = defaultdict(list)
    figures = []
    for group, (everything, _) in measures[0].items():
        ran = everything & set().union(*(measure[group][1] for measure in measures))
        for function, source in sorted(everything - ran):
            unrun[source].append(function)
        figures.append(f"{group}: {len(ran)} of {len(everything)} functions ran ({100 * len(ran) / max(len(everything), 1):.1f}%)")
    show_by_folder(unrun)

    print(f"\n{len(records)} boots")
    print("\n".join(figures))
    if overlaps := sum(build.overlaps for build in builds.values()):
        print(f"{overlaps} instructions lay where two modules had been linked in one boot, and count for both")


def show_by_folder(unrun):
    by_folder = defaultdict(list)
    for source in unrun:
        by_folder[os.path.dirname(source)].append(source)
    for name in sorted(by_folder):
        print(f"{name or '.'}/: {sum(len(unrun[source]) for source in by_folder[name])} never ran")
        for source in sorted(by_folder[name]):
            print(f"  {os.path.basename(source)}: {', '.join(unrun[source])}")
