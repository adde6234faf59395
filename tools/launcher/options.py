"""The options that describe one boot."""
import argparse
import re
from pathlib import Path

from . import Refusal


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refusal(message)


def number(low, high):
    def parse(text):
        if not text.isdecimal() or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(f"'{text}' is not a number from {low} to {high}")
        return int(text)

    return parse


def pair(pattern, form):
    def parse(text):
        if not (match := re.fullmatch(pattern, text)):
            raise argparse.ArgumentTypeError(f"'{text}' is not {form}")
        return match.groups()

    return parse


def existing_file(text):
    if not Path(text).is_file():
        raise argparse.ArgumentTypeError(f"{text}: no such file")
    return text


def add_boot_options(parser):
    def repeated(name, form, parse, help):
        parser.add_argument(name, metavar=form, type=parse, action="append", default=[], help=help)

    def repeated_pair(name, form, pattern, help):
        repeated(name, form, pair(pattern, form), help)

    add = parser.add_argument
    add("--cpus", metavar="N", type=number(1, 4), default=4, help="processors (4)")
    add("--memory", metavar="MB", type=number(32, 512), default=256, help="memory (256)")
    repeated("--disk", "FILE", existing_file, "attach a raw disk image")
    repeated("--scratch-disk", "MB", number(1, 4096), "attach a new zeroed disk of that size, gone after the boot")
    repeated_pair("--add", "HOSTFILE:PATH", r"(.+):([^:]+)", "put a file into the boot archive")
    repeated_pair("--append", "PATH:LINE", r"([^:]+):(.*)", "add a line to a file of the boot archive")
    repeated_pair("--set", "NAME=VALUE", r"([\w:]+)=(.+)", "set a tunable in etc/system")
    add("--flags", metavar="-v", default="", help="boot flags")
    add("--checked", action="store_true", help="boot the checked build")
    add("--count-instructions", action="store_true", help="one processor, and a nanosecond for each instruction")
    add("--timeout", metavar="SECONDS", type=number(1, 10**6), help="end the run after so long")
    add("--show-firmware", action="store_true", help="hide nothing that the machine prints")
    add("program", nargs="*", metavar="-- PROGRAM ARGS", help="run this and exit with its status")


def parse_boot_options(arguments):
    parser = Parser()
    add_boot_options(parser)
    return parser.parse_args(arguments)
