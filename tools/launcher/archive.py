"""Packs the boot archive, in cpio's portable format."""
import posixpath
import stat
import time
from dataclasses import dataclass
from pathlib import Path

from . import ROOT, Refusal

# The firmware loads the archive at 8 MB and clears memory from 16 MB up.
LIMIT = 8 << 20


@dataclass
class Entry:
    mode: int
    data: bytes = b""
    major: int = 0
    minor: int = 0


class Archive:
    def __init__(self):
        self.entries = {}

    def put(self, path, entry):
        path = posixpath.normpath("/" + path).lstrip("/")
        if not path or path in self.entries and stat.S_ISDIR(self.entries[path].mode):
            raise Refusal(f"/{path} is a directory of the boot archive")
        parent = posixpath.dirname(path)
        if parent and parent not in self.entries:
            self.put(parent, Entry(stat.S_IFDIR | 0o755))
        if parent and not stat.S_ISDIR(self.entries[parent].mode):
            raise Refusal(f"/{parent} is not a directory of the boot archive")
        self.entries[path] = entry

    def add(self, host_file, path):
        try:
            self.put(path, Entry(stat.S_IFREG | stat.S_IMODE(Path(host_file).stat().st_mode), Path(host_file).read_bytes()))
        except OSError as error:
            raise Refusal(f"{host_file}: {error.strerror}") from None

    def append_line(self, path, line):
        if path.lstrip("/") not in self.entries:
            self.put(path, Entry(stat.S_IFREG | 0o644))
        self.entries[path.lstrip("/")].data += line.encode() + b"\n"

    def add_nodes(self):
        """Adds the directories and device nodes that etc/nodes lists, with any lines appended to it."""
        majors = dict(fields for fields in table(self.entries["etc/name_to_major"].data.decode()) if len(fields) == 2)
        kinds = {"directory": stat.S_IFDIR, "character": stat.S_IFCHR, "block": stat.S_IFBLK}
        appended = self.entries.pop("etc/nodes", Entry(0)).data.decode()
        for path, kind, mode, *device in table((ROOT / "etc/nodes").read_text() + appended):
            if kind == "directory":
                self.entries.setdefault(path, Entry(0)).mode = kinds[kind] | int(mode, 8)
            elif device[0] in majors:
                self.put(path, Entry(kinds[kind] | int(mode, 8), b"", int(majors[device[0]]), int(device[1])))

    def pack(self):
        packed = bytearray()
        now = int(time.time())
        for number, (path, entry) in enumerate([*self.entries.items(), ("TRAILER!!!", Entry(0))], start=1):
            name = path.encode() + b"\0"
            fields = (number, entry.mode, 0, 0, 1, now, len(entry.data), 0, 0, entry.major, entry.minor, len(name), 0)
            for piece in (b"070701" + b"".join(b"%08x" % field for field in fields) + name, entry.data):
                packed += piece + bytes(-len(piece) % 4)
        if len(packed) > LIMIT:
            raise Refusal(f"the boot archive would take {len(packed):,} bytes; the machine has room for {LIMIT:,}")
        return packed


def table(text):
    return [line.split() for line in text.splitlines() if line.strip() and not line.startswith(("#", "*"))]
