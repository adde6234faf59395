"""The system boots to a prompt that works, in both builds and on the smallest machine."""
from harness import boot, case, expect, main, run


def say(machine, line, answer):
    machine.send(line.encode() + b"\r")
    machine.await_text(answer + r"# ")


def session(*options, checked):
    with boot(*options, checked=checked) as machine:
        machine.await_text("Kivra[^#]*# ")
        say(machine, "echo hello | cat | cat", "\nhello\n")
        say(machine, "cd /tmp", "\n")
        say(machine, "echo 'one  two' > note", "\n")
        say(machine, "echo three >> note", "\n")
        say(machine, "cat < /tmp/note", "\none  two\nthree\n")
        say(machine, "ls", "\nnote\n")
        say(machine, "uname", "\nKivra .*\n")
        say(machine, "modinfo", "memfs[^#]*")
        say(machine, "nothing", "\nnothing: no such file or directory\n")
        say(machine, "echo |", "\nsh: a command is missing\n")

        machine.send(b"cat\rlistening\r")
        machine.await_text("listening\nlistening\n")
        machine.send(b"\x03")
        machine.await_text("# ")
        machine.send(b"halt\r")
        expect(machine.finish() == 0, machine)


@case("a session on the release build")
def _():
    session(checked=False)


@case("on the checked build")
def _():
    session(checked=True)


@case("on one processor and 32 MB")
def _():
    session("--cpus=1", "--memory=32", checked=False)


@case("on three processors and 512 MB")
def _():
    session("--cpus=3", "--memory=512", checked=True)


@case("counting instructions")
def _():
    machine = run("--count-instructions", "--", "/bin/echo", "counted", checked=False)
    expect(machine.result == 0 and machine.text("run") == "counted\n", machine)


@case("boot flags reach init")
def _():
    machine = run("--flags=-sv", "--", "/bin/echo")
    expect(machine.result == 0 and "/etc/init -vs\n" in machine.text(), machine)


main()
