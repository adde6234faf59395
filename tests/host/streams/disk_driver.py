"""The disk driver, checked against images that the host makes and reads."""
import struct
import tempfile
from pathlib import Path

from harness import case, expect, main, run_suite

SIZES = (4 << 20, 64 * 1024 + 512)


def pattern(size, salt):
    return struct.pack(f">{size // 4}I", *(offset ^ salt for offset in range(0, size, 4)))


@case("what the guest reads is in the image, and what it writes gets there")
def _():
    with tempfile.TemporaryDirectory() as folder:
        images = [Path(folder, f"{unit}.img") for unit in range(len(SIZES))]
        for image, size in zip(images, SIZES):
            image.write_bytes(pattern(size, 0))
        run_suite(*(f"--disk={image}" for image in images), "--", "/tests/disk_driver")
        for image, size in zip(images, SIZES):
            expect(image.read_bytes() == pattern(size, 0xFFFFFFFF), f"{image.name} is not inverted throughout")


main()
