"""Looks into a running machine through the emulator's debugging port, without a debugger."""
import re
import socket
import subprocess

from . import CROSS

KERNEL_IMAGE = range(0xF0000000, 0xF1000000)
CALLER_REGISTERS = (68, 15, 31)  # pc, %o7 and %i7, as the port numbers them


class Probe:
    """The machine stands still inside the `with`."""

    def __init__(self, path, kernel):
        self.kernel = kernel
        self.port = socket.socket(socket.AF_UNIX)
        self.port.settimeout(20)
        self.port.connect(path)
        self.received = b""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.ask("D")
        self.port.close()

    def send(self, request):
        self.port.sendall(b"+$%s#%02x" % (request.encode(), sum(request.encode()) % 256))

    def receive(self):
        """The next packet, or None once the port has closed."""
        while not (packet := re.search(rb"\$([^#]*)#..", self.received)):
            if not (more := self.port.recv(4096)):
                return None
            self.received += more
        self.received = self.received[packet.end() :]
        return packet[1].decode()

    def ask(self, request):
        self.send(request)
        while (answer := self.receive()) is not None:
            if not answer.startswith("T"):  # the notice that the machine has stopped
                return answer
        return ""

    def tool(self, name, *arguments, program=None):
        return subprocess.run([CROSS + name, *arguments, program or self.kernel], capture_output=True, text=True).stdout

    def address(self, symbol, program=None):
        found = re.search(rf"^(\w+) \w {symbol}$", self.tool("nm", program=program), re.M)
        return found and int(found[1], 16)

    def set_word(self, symbol, value):
        if (address := self.address(symbol)) is not None:
            self.write_word(address, value)

    def read_word(self, address):
        return int(self.ask(f"m{address:x},4"), 16)

    def write_word(self, address, value):
        """Into memory only: a device's registers ignore it."""
        return self.ask(f"M{address:x},4:{value:08x}") == "OK"

    def registers(self):
        """The current window's: %g0 to %i7 at 0 to 31, and from 64 %y, %psr, %wim, %tbr, %pc and %npc."""
        return [int(word, 16) for word in re.findall(".{8}", self.ask("g"))]

    def breakpoint(self, address, on=True):
        return self.ask(f"{'Z' if on else 'z'}0,{address:x},4") == "OK"

    def resume(self):
        """Lets the machine run to its next breakpoint, and returns the registers there."""
        self.send("c")
        while (notice := self.receive()) is not None and not notice.startswith("T"):
            pass
        if notice is None:
            raise OSError("the debugging port closed")
        return self.registers()

    def describe(self, address):
        if address not in KERNEL_IMAGE:
            return f"{address:08x}"
        return f"{address:08x} " + self.tool("addr2line", "-Cfsp", hex(address), "-e").strip()

    def where_processors_are(self):
        report = ""
        processor = 0
        while self.ask(f"Hg{processor + 1}") == "OK":
            registers = self.registers()
            report += f"cpu {processor}: " + "\n  from ".join(self.describe(registers[n]) for n in CALLER_REGISTERS) + "\n"
            processor += 1
        return report


def fold_threads(text):
    """Shows the threads that have the same trace as one."""
    opening, *threads = re.split(r"^(?=thread )", text, flags=re.M)
    by_trace = {}
    for thread in threads:
        title, _, trace = thread.partition("\n")
        by_trace.setdefault(trace, []).append(title)
    for trace, (title, *others) in by_trace.items():
        opening += title + (f", and {len(others)} more" if others else "") + "\n" + trace
    return opening


def symbolise(text, kernel):
    """Adds the function, file and line to each line of a kernel trace."""
    frame = re.compile(r"^  (f0[0-9a-f]{6}) .*$", re.M)
    addresses = frame.findall(text)
    if not addresses:
        return text
    result = subprocess.run([CROSS + "addr2line", "-Cfsp", "-e", kernel, *addresses], capture_output=True, text=True)
    places = dict(zip(addresses, re.sub(r"\(anonymous namespace\)::| \(discriminator \d+\)", "", result.stdout).splitlines()))
    return frame.sub(lambda line: f"  {line[1]} {places[line[1]]}" if line[1] in places else line[0], text)
