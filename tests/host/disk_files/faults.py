"""ext2 on a disk that fills up, fails and is damaged."""
import tempfile
from pathlib import Path

from harness import case, main, run_suite
from images import make_image


@case("each is an error, and none loses data or stops the kernel")
def _():
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch, "root")
        (root / "dir" / "sub").mkdir(parents=True)
        (root / "dir" / "file").write_bytes(b"f" * 100_000)
        (root / "link").symlink_to("./" * 40 + "dir")
        image = make_image(Path(scratch, "disk"), 256, "-N", 32, "-I", 128, "-d", root)
        run_suite(f"--add={image}:/image", "--", "/tests/disk_faults")


main()
