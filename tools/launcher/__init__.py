"""The `kivra` command: builds the system, packs its boot archive and runs it on the emulated machine."""
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CROSS = "sparc64-linux-gnu-"


class Refusal(Exception):
    """Something the user can mend, said in one line."""


def build_folder(checked):
    return ROOT / "build" / ("checked" if checked else "release")
