"""Boots with configuration files that have good and bad lines, runs the module tests, and reads what the kernel said."""
import functools
import os
import tempfile

from harness import boot, case, expect, main, run_suite

LONG = "x" * 300

# Each line, and the complaint that it must draw.
SYSTEM = [
    ("* a comment", None),
    ("moddir: /kernel/first:/nowhere /kernel", None),
    ("FORCELOAD: drv/settings", None),
    ("exclude banned", "A colon (:) must follow the 'exclude' command"),
    ("set adder:adder_bias | 0x200", None),
    ("set settings:byte=0x1ff", None),
    ("set32 settings:half & ~0xf0", None),
    ("set64 settings:word=5", None),
    (r'set64 settings:text="\\t\\t\\t\\t\\t"', None),
    ("set settings:wide=-2", None),
    (r'set settings:text="a\\tb\041"', None),
    ("set settings:odd=1", None),
    ("set no_such_variable=1", None),
    ("set klustsize=5", None),
    ("set settings:word=09", "invalid number '09'"),
    ('set settings:word|"a"', "illegal operator 'a' used on a string"),
    ('set settings:text="open', 'Missing "'),
    ("set settings:word;2", "unsupported operator ;"),
    ("set", "value expected"),
    (f"set {LONG}=1", "value expected"),
    ("set settings:word|6 * why", "line comment ignored"),
    ("include: a b", "extraneous input ignored starting at 'b'"),
    ("Forceload: drv/late", "unknown command 'Forceload'"),
    ("rootdev /a", "A colon (:) must follow the 'rootdev' command"),
    ("swapdev:", "value expected"),
    (f"swapdev: {LONG * 4}", "value too long"),
    ("= 1", "Unexpected token '='"),
]

APPENDED = {
    "/etc/name_to_major": [
        ("lonely", "Syntax error?"),
        ("octal 09", "invalid number '09'"),
        ("huge 2147483648", "value 2147483648 too large"),
        ("7 seven", "Missing name?"),
    ],
    "/etc/driver_aliases": [
        ("settings known,as", None),
        ("stranger anything", None),
        ("settings", "Missing alias for settings"),
    ],
    "/etc/driver_classes": [("pseudo pretend", None)],
    "/etc/dacf.conf": [
        ('minor-nodetype="t" m:set post-attach - a="1" b=c', None),
        ('minor-nodetype="t" set post-attach', "rule is incomplete"),
        ('colour="t" set post-attach -', "device specification 'colour' unrecognized"),
        ('minor-nodetype="u" set dance -', "operation 'dance' unrecognized"),
        ('minor-nodetype="v" set pre-detach - a="1" a="2"', "argument 'a' duplicates a previous argument, skipping"),
    ],
}

DRIVER_FILE = {
    6: "missing parent or class attribute",
    7: "missing name attribute",
    8: "invalid number '09'",
    11: "'name' property already specified (the ';' may have been omitted on previous spec!)",
    12: "Unexpected token '='",
    14: "Unexpected EOF",
}

SOURCE = os.path.join(os.path.dirname(__file__), "../../..")


@functools.cache
def booted():
    with tempfile.NamedTemporaryFile("w") as system:
        system.write("".join(line + "\n" for line, _ in SYSTEM))
        system.flush()
        appended = [f"--append={path}:{line}" for path, lines in APPENDED.items() for line, _ in lines]
        return run_suite(f"--add={system.name}:/etc/system", *appended, "--append=/etc/name_to_major:beyond 20000", "--",
                         "/tests/modules")


def expect_said(*texts):
    for text in texts:
        expect(text in booted().text(), f"never said {text!r} in:\n{booted().text()}")


def complaints_about(path):
    return {line for line in booted().text().splitlines() if line.endswith(f" of {path}")}


def expect_complaints(path, by_line):
    wanted = {f"WARNING: {text} on line {number} of {path}" for number, text in by_line.items() if text}
    expect(complaints_about(path) == wanted, f"{path}: differences are {complaints_about(path) ^ wanted}")


@case("the module tests pass")
def _():
    booted()


@case("each bad line is reported with its number, and no good one is")
def _():
    expect_complaints("etc/system", {number: text for number, (_, text) in enumerate(SYSTEM, start=1)})
    expect_complaints("/kernel/drv/settings.conf", DRIVER_FILE)
    for path, lines in APPENDED.items():
        with open(SOURCE + path) as shipped:
            first = len(shipped.readlines()) + 1 + (path == "/etc/name_to_major")  # the suite's own driver comes first
        expect_complaints(path, {number: text for number, (_, text) in enumerate(lines, start=first)})
    expect_said("The major number 20000 is invalid.", "add_spec: No major number for nowhere", "Mixed types in value list",
                "sorry, variable 'no_such_variable' is not defined in the 'kernel'",
                "Trying to set a variable that is of size 3", "klustsize cannot be 5")


@case("variables and nodes are as the good lines say")
def _():
    expect_said("variables ff f00 7 fffffffffffffffe 'a\tb!'",
                "node /pseudo/settings@0 everywhere=16 numbers=1,-2,8 words='a b','A' present=0\n",
                "node /pseudo/known,as@1 everywhere=16 class='pretend'\n", "node /pseudo/settings@7 everywhere=16\n")
    for instance in range(2, 7):
        expect(f"settings@{instance}" not in booted().text(), booted())


@case("a module that is refused is named, with the cause")
def _():
    expect_said("/kernel/misc/wanting: undefined symbol 'adder_add'", "/kernel/misc/selfish: cannot load misc/selfish",
                "/tmp/spoilt: truncated", "/tmp/spoilt: not an ELF file", "/tmp/spoilt: unknown relocation type")


@case("on request the boot asks for the system file, until it is given one that exists")
def _():
    with boot("--flags=-a", "--append=/etc/other:set chosen=1", "--", "/bin/echo") as machine:
        for answer in (LONG[:100], "/etc/other"):
            machine.await_text(r"Name of system file \[etc/system\]:  ")
            machine.send(answer.encode() + b"\r")
        machine.await_text("variable 'chosen' is not defined")
        expect(f"can't find file {LONG[:63]}\n" in machine.text() and machine.finish() == 0, machine)


main()
