"""Installs the tools that are missing and brings a build up to date."""
import fcntl
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from . import CROSS, ROOT, Refusal, build_folder

# Each Debian package, and the command or file by which it is known to be there.
TO_RUN = {
    "g++-sparc64-linux-gnu": CROSS + "g++",
    "g++-multilib-sparc64-linux-gnu": "/usr/sparc64-linux-gnu/include/gnu/stubs-32.h",
    "qemu-system-sparc": "qemu-system-sparc",
    "cmake": "cmake",
    "ninja-build": "ninja",
}
TO_TEST = {"e2fsprogs": "mke2fs", "g++": "g++"}
TO_DEBUG = {"gdb-multiarch": "gdb-multiarch"}
TO_FORMAT = {"clang-format": "clang-format"}


def say(message):
    print(f"kivra: {message}", file=sys.stderr, flush=True)


INSTALL_LOG = ROOT / "build" / "install.log"
TAIL_LINES = 20


def require(packages):
    """Installs what is missing, saying so in one line; the package manager's output goes to a log, shown if it fails."""
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    missing = [name for name, sign in packages.items() if not (Path(sign).is_absolute() and Path(sign).exists() or shutil.which(sign))]
    if not missing:
        return
    as_root = os.geteuid() == 0
    if not shutil.which("apt-get") or not (as_root or shutil.which("sudo")):
        raise Refusal(f"please install these Debian packages, or their like: {' '.join(missing)}")
    say(f"installing {' '.join(missing)} {'as root' if as_root else 'through sudo'}; it takes about a minute")
    apt = ["sudo"] * (not as_root) + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q"]
    INSTALL_LOG.parent.mkdir(exist_ok=True)
    steps = (["update"], ["install", "-y", "--no-install-recommends", *missing])
    with open(INSTALL_LOG, "w") as log:
        failed = any(subprocess.run(apt + step, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT).returncode for step in steps)
    if failed:
        sys.stderr.write("".join(INSTALL_LOG.read_text(errors="replace").splitlines(True)[-TAIL_LINES:]))
        raise Refusal(f"could not install {' '.join(missing)}; all that the package manager said is in {INSTALL_LOG}")


def configure(checked):
    folder = build_folder(checked)
    if not (folder / "build.ninja").exists():
        option = f"-DKIVRA_CHECKED={'ON' if checked else 'OFF'}"
        result = subprocess.run(["cmake", "-G", "Ninja", "-S", ROOT, "-B", folder, option], stdout=subprocess.DEVNULL)
        if result.returncode != 0:
            raise Refusal("the build could not be configured")


def build(checked, *targets):
    """Progress goes to the standard error, so that the standard output is the machine's alone."""
    require(TO_RUN)
    folder = build_folder(checked)
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        configure(checked)
        command = ["ninja", "-k", "8", *targets]
        with subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as ninja:
            show_progress(ninja.stdout, folder.name)
        if ninja.returncode != 0:
            raise Refusal("the build failed")


def show_progress(lines, name):
    """Shows the steps on one line of a terminal, or else a few of them; and all that the tools have to say."""
    on_terminal = sys.stderr.isatty()
    erase = "\r\033[K" * on_terminal
    for line in lines:
        if step := re.match(r"\[(\d+)/(\d+)\]", line):
            progress = f"kivra: building {name}, step {step[1]} of {step[2]}"
            if on_terminal or int(step[1]) % 100 == 99:
                print(erase + progress, end="" if on_terminal else "\n", file=sys.stderr, flush=True)
        elif not line.startswith(("ninja: no work", "-- ")):
            print(erase + line, end="", file=sys.stderr)
    print(erase, end="", file=sys.stderr, flush=True)
