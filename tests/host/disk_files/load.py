"""ext2 on the machine's disk, judged by the host's tools."""
import re
import tempfile
import zlib
from pathlib import Path

from harness import boot, case, expect, main, run, run_suite
from images import contents, expect_clean, make_image


def survives_load(*options):
    with tempfile.TemporaryDirectory() as scratch:
        given = Path(scratch, "root", "given")
        given.mkdir(parents=True)
        (given / "pattern").write_bytes(bytes(i % 251 for i in range(5_000_000)))
        (given / "short").symlink_to("pattern")
        (given / "long").symlink_to("./" * 40 + "pattern")
        image = make_image(Path(scratch, "disk"), 24576, "-g", 4096, "-N", 2048, "-d", given.parent)

        machine = run_suite("--disk", image, *options, "--", "/tests/disk_load")
        expect_clean(image)
        files = re.findall(r"^# file (\S+) (\d+) (\w+)$", machine.text("run"), re.M)
        expect(len(files) >= 8, machine)
        for path, size, checksum in files:
            data = contents(image, path)
            expect((len(data), zlib.adler32(data)) == (int(size), int(checksum, 16)), f"{path} differs")


@case("after a mixed load the checker finds nothing, and every byte is there")
def _():
    survives_load()


@case("the same when memory, buffers and cached inodes are short")
def _():
    survives_load("--memory=32", "--append=/short_of_memory:yes",
                  "--set=bufhwm=80", "--set=ext2:ext2_cached_inodes=16", "--set=ncsize=20")


@case("what was synced, or left to the flush daemon, outlives the machine")
def _():
    with tempfile.TemporaryDirectory() as scratch:
        image = make_image(Path(scratch, "disk"), 4096)
        with boot("--disk", image, "--set=autoup=1", "--set=fsflush_iflush_delay=0", "--", "/tests/disk_durable") as machine:
            machine.await_text("synced")
            expect(contents(image, "dir/synced") == b"s" * 60000, "the synced file is not there")
            machine.send(b"\n")
            machine.await_text("left")
            while contents(image, "dir/left") != b"m" + b"l" * 59999:
                expect(machine.running, machine)
                machine.step(patience=0.5)
            machine.kill()


@case("a shutdown unmounts the disk, even with the name cache off and a bad size for the buffer cache")
def _():
    with tempfile.TemporaryDirectory() as scratch:
        image = make_image(Path(scratch, "disk"), 1024)
        machine = run("--disk", image, "--set=ncsize=0", "--set=bufhwm=50", "--", "/bin/mount", "ext2", "/dev/disk0", "/mnt")
        expect(machine.result == 0 and "name cache (dnlc) disabled" in machine.text(), machine)
        expect("bufhwm out of range (50)" in machine.text(), machine)
        expect_clean(image)


main()
