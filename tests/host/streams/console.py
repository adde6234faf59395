"""The console, typed at from outside."""
from harness import boot, case, expect, main


@case("a long paste loses nothing, even while nobody reads")
def _():
    lines = "".join(f"line {n} {'x' * (n % 90)}\n" for n in range(600)) + "y" * 3000 + "\n"
    with boot() as machine:
        machine.send(b"cat > /tmp/pasted\r" + lines.encode() + b"\x04echo pasted | cat\r")
        machine.await_text("(?<!/)pasted\n# ")
        machine.send(b"cat /tmp/pasted\r")
        machine.await_text("cat /tmp/pasted\n")
        expect(machine.await_text("(line 0 [^#]*y\n)# ")[1] == lines, machine)
        machine.send(b"halt\r")
        expect(machine.finish() == 0, machine)


@case("typing is echoed and erased, and the keys send their signals")
def _():
    with boot() as machine:
        machine.await_text("# ")
        machine.send(b"echo ab\x01\x7f\x7fc\r")
        machine.await_text("echo ab\\^A(\b \b){3}c\nac\n# ")
        for key, shown in ((b"\x03", r"\^C"), (b"\x1c", r"\^\\")):
            machine.send(b"cat\rawake\r")
            machine.await_text("awake\nawake\n")
            machine.send(b"unsent" + key)
            machine.await_text(f"unsent{shown}[^#]*# ")
        machine.send(b"halt\r")
        expect(machine.finish() == 0, machine)


main()
