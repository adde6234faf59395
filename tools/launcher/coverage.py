"""Which functions of the kernel and of its modules the boots ran.

With KIVRA_COVERAGE naming a folder, every boot has the emulator log each block of kernel code that it translates, and
the kernel say where it links each module. The machine keeps those sayings off the console that a test reads, and at
its end leaves in the folder one record: the kernel it booted, where each module lay, and the start of every block.
`report` maps the records through the symbols of the kernel and of the module files, and lists what never ran.
"""
import bisect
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
BLOCK = re.compile(rb"^IN: [^\n]*\n0x([0-9a-f]{8}):", re.M)


def folder():
    return os.environ.get(FOLDER_VARIABLE)


def could_open_saying(tail):
    """Where in a line not yet ended a saying may have begun, or None."""
    for start in range(len(tail)):
        rest = tail[start:]
        if any(rest.startswith(opening) or opening.startswith(rest) for opening in OPENINGS):
            return start
    return None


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
        blocks = sorted({int(address, 16) for address in BLOCK.findall(self.log.read_bytes())}) if self.log.exists() else []
        record = {"kernel": str(kernel), "modules": self.loads, "blocks": blocks}
        Path(folder(), f"boot-{os.getpid()}-{id(self)}.json").write_text(json.dumps(record))


def functions_of(path):
    """(address, size, name, source) of each function defined in an ELF file, from its symbols and lines."""
    listing = subprocess.run([CROSS + "nm", "-S", "-l", "-C", "--defined-only", path], capture_output=True, text=True).stdout
    functions = []
    for line in listing.splitlines():
        if found := re.match(r"([0-9a-f]+) ([0-9a-f]+) [tTwW] ([^\t]+)\t?(.*)", line):
            source = re.sub(r":\d+( \(discriminator \d+\))?$", "", found[4])
            source = os.path.relpath(source, ROOT) if source.startswith("/") else "(no line information)"
            functions.append((int(found[1], 16), int(found[2], 16), found[3], source))
    return functions


def text_offset(path):
    """Where the loader puts a module's .text in its run of code and constants: sections go in order, aligned."""
    listing = subprocess.run([CROSS + "readelf", "-SW", path], capture_output=True, text=True).stdout
    size = 0
    for line in listing.splitlines():
        fields = re.match(r"\s*\[\s*\d+\] (\S+)\s+\S+\s+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) [0-9a-f]+ (\S*) +\d+ +\d+ +(\d+)", line)
        if not fields or "A" not in fields[3] or "W" in fields[3]:
            continue
        align = max(int(fields[4]), 1)
        start = -(-size // align) * align
        if fields[1] == ".text":
            return start
        size = start + int(fields[2], 16)
    return 0


class Functions:
    """The functions of one ELF file, and which of them ran, from the starts of blocks in the file's own addresses."""

    def __init__(self, path):
        self.functions = sorted(functions_of(path))
        self.starts = [function[0] for function in self.functions]
        self.ran = set()

    def mark(self, blocks):
        for block in blocks:
            index = bisect.bisect_right(self.starts, block) - 1
            # Aliases share a start, so every function that begins there ran.
            while index >= 0 and block < self.functions[index][0] + max(self.functions[index][1], 4):
                self.ran.add(self.functions[index][2:])
                index -= 1

    @property
    def all(self):
        return {function[2:] for function in self.functions}


def shipped_modules(build):
    """The module files of a build's boot archive, by name: what a test loads from tests/ is no part of the measure."""
    options = (Path(build) / "image.options").read_text()
    return {name: f"{path}.debug" for path, name in re.findall(r"^--add=(\S+/files/kernel/(\S+)):/kernel/\2$", options, re.M)}


class Build:
    """The kernel and the shipped modules of one build, and which of their functions the boots ran."""

    def __init__(self, folder_name):
        self.kernel = Functions(Path(folder_name) / "kernel")
        self.modules = {name: (Functions(path), text_offset(path)) for name, path in shipped_modules(folder_name).items()}

    def mark(self, record):
        self.kernel.mark(record["blocks"])
        in_module = defaultdict(list)
        overlaps = 0
        for block in record["blocks"]:
            places = {name: block - text for name, text, size in record["modules"] if text <= block < text + size}
            overlaps += len(places) > 1
            for name, offset in places.items():
                in_module[name].append(offset)
        for name, offsets in in_module.items():
            if name in self.modules:
                functions, start = self.modules[name]
                functions.mark([offset - start for offset in offsets])
        return overlaps

    def groups(self):
        """(every function, those that ran) of the kernel and of the modules."""
        modules = self.modules.items()
        return {
            "kernel": (self.kernel.all, self.kernel.ran),
            "modules": (
                {(name, *function) for name, (functions, _) in modules for function in functions.all},
                {(name, *function) for name, (functions, _) in modules for function in functions.ran},
            ),
        }


def report():
    """Prints what never ran, by folder and file, and the figures."""
    records = [json.loads(path.read_text()) for path in sorted(Path(folder()).glob("boot-*.json"))]
    builds = {str(build_folder(checked=True)): None}
    overlaps = 0
    for record in records:
        build = str(Path(record["kernel"]).parent)
        builds[build] = builds.get(build) or Build(build)
        overlaps += builds[build].mark(record)
    builds = {name: build or Build(name) for name, build in builds.items()}

    # The checked build is the measure: a function ran if it ran in either build.
    measure = builds[str(build_folder(checked=True))].groups()
    for build in builds.values():
        for group, (_, ran) in build.groups().items():
            measure[group][1].update(ran)
    unrun = defaultdict(list)
    for everything, ran in measure.values():
        for *_, function, source in sorted(everything - ran):
            unrun[source].append(function)
    show_by_folder(unrun)

    print(f"\n{len(records)} boots")
    for group, (everything, ran) in measure.items():
        share = 100 * len(everything & ran) / max(len(everything), 1)
        print(f"{group}: {len(everything & ran)} of {len(everything)} functions ran ({share:.1f}%)")
    if overlaps:
        print(f"{overlaps} blocks lay where two modules had been linked in one boot, and count for both")


def show_by_folder(unrun):
    by_folder = defaultdict(list)
    for source in unrun:
        by_folder[os.path.dirname(source)].append(source)
    for name in sorted(by_folder):
        print(f"{name or '.'}/: {sum(len(unrun[source]) for source in by_folder[name])} never ran")
        for source in sorted(by_folder[name]):
            print(f"  {os.path.basename(source)}: {', '.join(unrun[source])}")
