"""What reaches the console, the misuses that are fatal, and the dump that a panic leaves."""
import re
import struct
import tempfile
from pathlib import Path

from harness import boot, case, expect, main, run
from launcher.machine import FAILED

PAGE = 4096
VALID, COMPLETE, LIVE, ALL_PAGES, CURRENT_PROCESS = 0x1, 0x2, 0x4, 0x20000, 0x40000
KERNELBASE = 0xC0000000
CYCLE, OVERRUN, DUMP, LIVE_DUMP, ODD_ALIGNMENT, ODD_BOUNDARY, FOREIGN_SPACE = range(7)


def crash(how, *options):
    machine = run(f"--set=crash:how={how}", *options, "--", "/bin/modload", "misc/crash")
    expect(machine.result == (0 if how == LIVE_DUMP else FAILED), machine)
    return machine


def dump(how, megabytes, *options):
    with tempfile.NamedTemporaryFile() as disk:
        disk.truncate(megabytes << 20)
        return crash(how, f"--disk={disk.name}", "--memory=32", *options), Path(disk.name).read_bytes()


def checksum(data):
    total = 0
    for byte in data:
        total = ((total >> 1 | total << 31) + byte) & 0xFFFFFFFF
    return total


def decompress(data):
    if len(data) == PAGE:
        return data
    out, source = bytearray(), iter(data)
    for references in source:
        for item, byte in zip(range(8), source):
            if references >> item & 1:
                distance = (byte & 3) << 8 | next(source)
                for _ in range((byte >> 2) + 3):
                    out.append(out[-distance])
            else:
                out.append(byte)
    return bytes(out)


class Dump:
    def __init__(self, disk):
        self.disk = disk
        header = disk[-0x10000:][:1832]
        magic, version, self.flags, _, start, self.ksyms, frames, mappings, data = struct.unpack_from(">4I5q", header)
        expect((magic, version) == (0xDEFEC8ED, 9) and disk[start:][:1832] == header, "the two headers")
        self.panic_text = header[1598:1798].rstrip(b"\0").decode()
        mapping_count, page_count = struct.unpack_from(">2I", header, 1816)
        records = struct.iter_unpack(">3I", disk[mappings : mappings + 12 * mapping_count])
        self.frame_of = {va: pfn for _, va, pfn in records}
        self.pages = {}
        for frame in struct.unpack_from(f">{page_count}I", disk, frames):
            (size,) = struct.unpack_from(">I", disk, data)
            self.pages[frame] = disk[data + 4 : data + 4 + size]
            data += 4 + size

    def symbol(self, wanted):
        elf = self.disk[self.ksyms :]
        (offset,), (count,) = struct.unpack_from(">I", elf, 32), struct.unpack_from(">H", elf, 48)
        sections = [struct.unpack_from(">10I", elf, offset + 40 * i) for i in range(count)]
        table = next(section for section in sections if section[1] == 2)
        names = sections[table[6]][4]
        for name, value, *_ in struct.iter_unpack(">4I", elf[table[4] : table[4] + table[5]]):
            if elf.startswith(wanted + b"\0", names + name):
                return value

    def read(self, address, size):
        return decompress(self.pages[self.frame_of[address & -PAGE]])[address % PAGE :][:size]

    def messages(self):
        at = len(self.disk) - 0x210000
        while (record := struct.unpack_from(">4I", self.disk, at))[0]:
            control, text = self.disk[at + 16 : at + 40], self.disk[at + 40 : at + 40 + record[1]]
            expect(record == (0xF00D4109, len(text), checksum(control), checksum(text)), "a log record")
            yield text.decode()
            at += 40 + len(text)


@case("messages reach the console as they are routed, and a cycle of mutexes is a panic")
def _():
    machine = crash(CYCLE)
    printed = re.findall(r"(?:\w+: )?route \w+", machine.text())
    expect(printed == ["route plain", "route console", "WARNING: route quiet"], machine)
    expect("Deadlock: cycle in blocking chain" in machine.text(), machine)


@case("an overrun buffer is a panic")
def _():
    machine = crash(OVERRUN)
    expect(re.search(r"(?s)redzone violation.*heap corruption detected.*no dump device", machine.text()), machine)


@case("an arena refuses an alignment or a boundary that is not a power of two")
def _():
    for how in ODD_ALIGNMENT, ODD_BOUNDARY:
        machine = crash(how)
        expect(re.search(r"vmem_xalloc\(\w+, 16, (48, 0, 0|0, 0, 48), .*not a power of two", machine.text()), machine)


@case("a kernel fault on user memory with another address space loaded is a panic, not a fault that comes back")
def _():
    machine = crash(FOREIGN_SPACE)
    expect(re.search(r"assertion failed: .*hat_is_loaded", machine.text()), machine)


@case("a panic's dump holds the vital reports, even from the middle of a drain, the log and the current process")
def _():
    machine, disk = dump(DUMP, 24, f"--set=dump_conflags={CURRENT_PROCESS}")
    expect(re.search(r"(?s)last words.*dump succeeded", machine.text()), machine)
    image = Dump(disk)
    expect(image.flags == VALID | COMPLETE | CURRENT_PROCESS, hex(image.flags))
    expect(image.panic_text == "on purpose, number 7", image.panic_text)
    expect(image.read(image.symbol(b"crash_marker"), 20) == b"a vital report came\0", "the marker")
    expect(any("route log" in message for message in image.messages()), "the log")
    stack = max(address for address in image.frame_of if address < KERNELBASE)
    expect(b"misc/crash\0" in image.read(stack, PAGE), "the program's arguments")


@case("a dump of all pages gets past memory that cannot be read, and says so once")
def _():
    machine, disk = dump(DUMP, 40, f"--set=dump_conflags={ALL_PAGES}")
    expect(re.findall(r"memory error at PA (\S+)", machine.text()) == ["0x0000000f.c0000000"], machine)
    image = Dump(disk)
    expect(image.flags == VALID | COMPLETE | ALL_PAGES, hex(image.flags))
    expect(decompress(image.pages[0xFC0000]) == bytes.fromhex("00badecc") * (PAGE // 4), "the pattern")


@case("a live dump that fills its device says that it is incomplete")
def _():
    machine, disk = dump(LIVE_DUMP, 4, f"--set=dump_conflags={ALL_PAGES}")
    expect("dump failed: error 28" in machine.text(), machine)
    (flags,) = struct.unpack_from(">I", disk, len(disk) - 0x10000 + 8)
    expect(flags == VALID | LIVE | ALL_PAGES, hex(flags))


@case("a line typed at the boot's question can be edited")
def _():
    with boot("--flags=-a") as machine:
        machine.await_text("Name of system file")
        machine.send(b"junk\x15\b/no/suchx\b/fiy\x7flez#\r")
        machine.await_text(r"can't find file /no/such/file\s")


main()
