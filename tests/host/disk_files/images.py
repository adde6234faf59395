"""Making and examining ext2 images with the host's tools."""
import os
import shutil
import subprocess

from harness import expect


def tool(name, *arguments):
    path = shutil.which(name, path=os.environ["PATH"] + ":/usr/sbin:/sbin")
    expect(path, f"{name} is not installed")
    return subprocess.run([path, *map(str, arguments)], capture_output=True)


def make_image(path, blocks, *options):
    made = tool("mke2fs", "-q", "-F", "-t", "ext2", "-b", 4096, "-O", "none,large_file", *options, path, blocks)
    expect(made.returncode == 0, made.stderr.decode())
    return path


def contents(image, path):
    return tool("debugfs", "-R", f"cat {path}", image).stdout


def expect_clean(image):
    checked = tool("e2fsck", "-fn", image)
    expect(checked.returncode == 0 and b"? no" not in checked.stdout, checked.stdout.decode())
    expect(b"state:         clean" in tool("dumpe2fs", "-h", image).stdout, "it is marked as not clean")
