"""The floating-point simulator against exact rational arithmetic, on operands weighted to the hard cases."""
import random
import re
import struct
import tempfile
from dataclasses import dataclass
from fractions import Fraction
from math import isqrt

from harness import case, expect, main, run_suite

INEXACT, DIVISION, UNDERFLOW, OVERFLOW, INVALID = 1, 2, 4, 8, 16
SIGNAL_CODES = {INVALID: 7, OVERFLOW: 4, UNDERFLOW: 5, DIVISION: 3, INEXACT: 6}  # gravest first
NEAREST, TO_ZERO, UP, DOWN = range(4)
SQUARE_ROOT, ADD, SUBTRACT, MULTIPLY, DIVIDE = 10, 16, 17, 18, 19
UNTOUCHED = b"\x5a" * 16
VECTORS_PER_MODE = 250


@dataclass
class Value:
    negative: bool
    kind: str  # number, infinity, quiet, signalling
    magnitude: Fraction = Fraction(0)  # of a NaN, its payload as a fraction of 1

    @property
    def signed(self):
        return -self.magnitude if self.negative else self.magnitude

    @property
    def is_nan(self):
        return self.kind in ("quiet", "signalling")

    @property
    def is_zero(self):
        return self.kind == "number" and self.magnitude == 0


class Unit:
    """The rounding direction, the enabled traps, and the exceptions of one operation."""

    def __init__(self, direction, traps):
        self.direction, self.traps, self.raised = direction, traps, 0

    def invalid(self):
        self.raised |= INVALID
        return Value(False, "quiet", 1 - Fraction(1, 2**200))

    def rounds_outward(self, negative):
        return self.direction == (DOWN if negative else UP)

    def to_integer(self, exact, negative):
        whole, rest = divmod(exact, 1)
        if rest:
            self.raised |= INEXACT
            whole = round(exact) if self.direction == NEAREST else whole + self.rounds_outward(negative)
        return whole


class Floating:
    def __init__(self, code, exponent_bits, fraction_bits):
        self.code, self.fraction_bits = code, fraction_bits
        self.bits = 1 + exponent_bits + fraction_bits
        self.top = 2**exponent_bits - 1
        self.bias = self.top // 2
        self.one = 2**fraction_bits

    def decode(self, bits, unit):
        negative, rest = divmod(bits, 2 ** (self.bits - 1))
        exponent, fraction = divmod(rest, self.one)
        if exponent != self.top:
            significand = Fraction(fraction + self.one * bool(exponent), self.one)
            return Value(bool(negative), "number", significand * Fraction(2) ** (max(exponent, 1) - self.bias))
        if fraction == 0:
            return Value(bool(negative), "infinity")
        quiet = fraction >= self.one // 2
        unit.raised |= 0 if quiet else INVALID
        return Value(bool(negative), "quiet" if quiet else "signalling", Fraction(fraction | self.one // 2, self.one))

    def encode(self, value, unit):
        if value.kind != "number":
            rest = self.top * self.one + int(value.magnitude * self.one)
        else:
            rest = self.encode_number(value, unit) if value.magnitude else 0
        return value.negative << (self.bits - 1) | rest

    def encode_number(self, value, unit):
        exact = value.magnitude
        power = exact.numerator.bit_length() - exact.denominator.bit_length()
        power -= exact < Fraction(2) ** power
        exponent = max(power + self.bias, 1)
        rest = (exponent - 1) * self.one
        rest += unit.to_integer(exact * self.one / Fraction(2) ** (exponent - self.bias), value.negative)
        if power + self.bias < 1 and (unit.raised & INEXACT or unit.traps & UNDERFLOW):
            unit.raised |= UNDERFLOW
        if rest < self.top * self.one:
            return rest
        unit.raised |= OVERFLOW | INEXACT
        return self.top * self.one - (unit.direction != NEAREST and not unit.rounds_outward(value.negative))

    def hard_case(self, near=None):
        """`near` is another operand, with which this one is to cancel, tie, overflow or underflow."""
        width = self.fraction_bits
        exponents = [0, 0, 1, self.top, self.top - 1, random.randrange(self.top), self.bias + random.randrange(-3, 66)]
        for edge in (SINGLE.bias, DOUBLE.bias, DOUBLE.bias + 27):  # where a narrower format ends
            exponents.append(self.bias + random.choice([-edge, edge]) + random.randint(-25, 2))
        cut, noise = random.randrange(width), random.getrandbits(width)
        fraction = random.choice([0, 1, self.one - 1, 1 << cut, self.one - (1 << cut), noise, noise >> cut << cut])
        if near is not None and random.random() < 0.6:
            other = near // self.one & self.top
            for_sums = [other, other, other - width, other - width - 1]
            for_products = [self.bias - other, 3 * self.bias - other, other + self.bias]
            exponents = [random.choice(for_sums + for_products) + random.randint(-1, 1)]
            fraction = random.choice([fraction, (near + random.randint(-2, 2)) % self.one])
        exponent = min(max(random.choice(exponents), 0), self.top)
        return random.getrandbits(1) << (self.bits - 1) | exponent * self.one | fraction

    def nearest(self, number):
        return self.encode(Value(number < 0, "number", abs(Fraction(number))), Unit(NEAREST, 0))

    def halfway(self, powers=None):
        """A number with one bit more than the format keeps, led by one of `powers`; and the weight of that bit."""
        power = random.choice(powers or [-self.bias, 1 - self.bias, self.bias, random.randint(-20, 20)])
        fraction = random.choice([self.one - 1, random.randrange(self.one), random.randrange(self.one)])
        half = Fraction(2) ** (max(power, 1 - self.bias) - self.fraction_bits - 1)
        return (2 * (fraction + self.one * (power > -self.bias)) + 1) * half, half


class Integer:
    code = 0

    def __init__(self, bits):
        self.bits = bits

    def decode(self, bits, _):
        number = bits - (bits >> (self.bits - 1) << self.bits)
        return Value(number < 0, "number", Fraction(abs(number)))

    def encode(self, value, unit):
        extreme = 2 ** (self.bits - 1) - (not value.negative)
        if value.kind != "number" or int(value.magnitude) > extreme:
            unit.raised |= INVALID
            return extreme
        unit.raised |= INEXACT if value.magnitude.denominator != 1 else 0
        return int(value.signed) % 2**self.bits

    def hard_case(self, near=None):
        number = random.getrandbits(random.randint(1, self.bits)) << random.choice([0, random.randrange(self.bits)])
        return random.choice([number, -number, number + 1, 0, 2 ** (self.bits - 1)]) % 2**self.bits

    def nearest(self, number):
        return int(number) % 2**self.bits


SINGLE, DOUBLE, QUAD = Floating(1, 8, 23), Floating(2, 11, 52), Floating(3, 15, 112)
INT32, INT64 = Integer(32), Integer(64)


def add(unit, x, y):
    if "infinity" in (x.kind, y.kind):
        return unit.invalid() if x.kind == y.kind and x.negative != y.negative else x if x.kind == "infinity" else y
    total = x.signed + y.signed
    negative = total < 0 if total else x.negative if x.negative == y.negative else unit.direction == DOWN
    return Value(negative, "number", abs(total))


def subtract(unit, x, y):
    return add(unit, x, Value(not y.negative, y.kind, y.magnitude))


def multiply(unit, x, y):
    if "infinity" not in (x.kind, y.kind):
        return Value(x.negative != y.negative, "number", x.magnitude * y.magnitude)
    return unit.invalid() if x.is_zero or y.is_zero else Value(x.negative != y.negative, "infinity")


def divide(unit, x, y):
    negative = x.negative != y.negative
    if (x.is_zero and y.is_zero) or x.kind == y.kind == "infinity":
        return unit.invalid()
    if x.kind == "infinity" or y.is_zero:
        unit.raised |= DIVISION if x.kind == "number" else 0
        return Value(negative, "infinity")
    return Value(negative, "number", Fraction(0) if y.kind == "infinity" else x.magnitude / y.magnitude)


def square_root(unit, _, y):
    if y.is_zero or (y.kind == "infinity" and not y.negative):
        return y
    if y.negative:
        return unit.invalid()
    # Far more bits than any format keeps; an inexact root is somewhere between two of them, and the middle will do.
    scale = y.magnitude.denominator * 2**200
    square = int(y.magnitude * scale * scale)
    root = isqrt(square)
    return Value(False, "number", (root + Fraction(root * root != square, 2)) / scale)


def condition(unit, x, y, strict):
    if x.is_nan or y.is_nan:
        unit.raised |= INVALID if strict else 0
        return 3
    a, b = ((-1 if v.negative else 1, 0) if v.kind == "infinity" else (0, v.signed) for v in (x, y))
    return 0 if a == b else 1 if a < b else 2


def computing(function, result, operands):
    def execute(unit, source, first, second):
        x, y = source.decode(first, unit) if operands == 2 else None, source.decode(second, unit)
        nans = [v for v in (y, x) if v and v.is_nan]
        value = max(nans, key=lambda v: v.kind == "signalling") if nans else function(unit, x, y)
        return result, result.encode(value, unit), None

    return execute


def comparing(strict):
    return lambda unit, source, a, b: (None, 0, condition(unit, source.decode(a, unit), source.decode(b, unit), strict))


def moving(change):
    return lambda unit, source, _, bits: (source, change(bits, 1 << (source.bits - 1)), None)


def on_the_edge(opcode, source, result):
    """Operands whose exact result is a tie, or the end of an integer's range; or misses it by their last bit."""
    first = 0
    if isinstance(result, Integer):
        second = 2 ** (result.bits - 1) + Fraction(random.randint(-2, 2), 2)
    elif isinstance(source, Integer):
        second, _ = result.halfway(range(min(result.fraction_bits + 1, source.bits - 2), source.bits - 1))
    elif opcode == DIVIDE:  # only a quotient that is subnormal can be a tie
        first, second = 2 * result.halfway([-result.bias])[0], random.choice([2, -2])
    elif opcode == SQUARE_ROOT:  # and a root never is: it can be exact, or come very close
        root, half = result.halfway([0])
        second = random.choice([root, root - root % (half * 2 ** (result.fraction_bits // 2 + 2))]) ** 2
    else:
        second, half = result.halfway()
        if opcode in (ADD, SUBTRACT):
            first, second = second - half if opcode == ADD else second + half, half
        elif opcode == MULTIPLY:
            first, second = (second // (6 * half) * 2 + 1) * half * 2, Fraction(random.choice([3, -3]), 2)
    sign = 1 if opcode == SQUARE_ROOT else random.choice([1, -1])
    return source.nearest(sign * first), (source.nearest(sign * second) + random.choice([0, 0, 1, -1])) % 2**source.bits


def operations():
    """Yields (opcode, operand format, result format, how to execute it)."""
    for f in (SINGLE, DOUBLE, QUAD):
        for opcode, change in enumerate([lambda x, sign: x, lambda x, sign: x ^ sign, lambda x, sign: x & ~sign]):
            yield opcode, f, f, moving(change)
        yield SQUARE_ROOT, f, f, computing(square_root, f, 1)
        for opcode, function in enumerate([add, subtract, multiply, divide], start=ADD):
            yield opcode, f, f, computing(function, f, 2)
        yield 20, f, f, comparing(False)
        yield 21, f, f, comparing(True)
        conversions = [(32, f, INT64), (52, f, INT32), (32 + f.code, INT64, f)]
        conversions += [(48 + f.code, source, f) for source in (INT32, SINGLE, DOUBLE, QUAD) if source is not f]
        for opcode, source, result in conversions:
            yield opcode, source, result, computing(lambda unit, _, y: y, result, 1)
    yield 26, SINGLE, DOUBLE, computing(multiply, DOUBLE, 2)
    yield 27, DOUBLE, QUAD, computing(multiply, QUAD, 2)


def register(form, bits):
    return bits.to_bytes(form.bits // 8, "big").ljust(16, UNTOUCHED[:1])


def vector(opcode, source, result, execute, direction):
    unit = Unit(direction, random.getrandbits(5) if random.random() < 0.15 else 0)
    if (opcode == SQUARE_ROOT or ADD <= opcode <= DIVIDE or opcode >= 32) and random.random() < 0.3:
        first, second = on_the_edge(opcode, source, result)
    else:
        first = source.hard_case()
        second = source.hard_case(near=first if ADD <= opcode < 32 else None)
    form, bits, fcc = execute(unit, source, first, second)

    accrued, old_fcc = random.choice([0, random.getrandbits(5)]), random.getrandbits(2)
    controls = direction << 30 | unit.traps << 23
    trap = next((exception for exception in SIGNAL_CODES if exception & unit.raised & unit.traps), 0)
    after = old_fcc << 10 | accrued << 5 | trap
    if not trap:
        after = (old_fcc if fcc is None else fcc) << 10 | (accrued | unit.raised) << 5 | unit.raised
    destination = (0x35 << 19) if form is None else (8 << 25 | 0x34 << 19)
    instruction = 2 << 30 | destination | opcode << 7 | source.code << 5 | 4
    before = old_fcc << 10 | accrued << 5 | 0x1F
    stored = register(form, bits) if form and not trap else UNTOUCHED
    words = struct.pack(">4I", instruction, controls | before, controls | after, SIGNAL_CODES.get(trap, 0))
    return register(source, first) + register(source, second) + stored + words


def conditional_moves():
    """Yields a vector for each format, condition and value of fcc0; and for each condition on %g0."""
    on_codes = "- LGU LG UL L UG G U ELGU E UE GE EGU LE ELU ELG".split()
    moves = [(n << 14, fcc, name in holds) for n, holds in enumerate(on_codes) for fcc, name in enumerate("ELGU")]
    moves += [(n << 10 | 1 << 7, 0, n in (1, 2, 7)) for n in (1, 2, 3, 5, 6, 7)]
    for form in (SINGLE, DOUBLE, QUAD):
        for condition_bits, fcc, moved in moves:
            operand = register(form, form.hard_case())
            instruction = 2 << 30 | 8 << 25 | 0x35 << 19 | condition_bits | form.code << 5 | 4
            words = struct.pack(">4I", instruction, fcc << 10, fcc << 10, 0)
            yield UNTOUCHED + operand + (operand if moved else UNTOUCHED) + words


def check(in_hardware, *options):
    random.seed(754)
    vectors = [
        vector(opcode, source, result, execute, direction)
        for opcode, source, result, execute in operations()
        if in_hardware == (not {QUAD, INT64} & {source, result} and not (opcode < 3 and source is DOUBLE))
        for direction in range(4)
        for _ in range(VECTORS_PER_MODE)
    ]
    vectors += conditional_moves()
    with tempfile.NamedTemporaryFile() as file:
        file.write(b"".join(vectors))
        file.flush()
        machine = run_suite(f"--add={file.name}:/tests/vectors", *options, "--", "/tests/fpu_vectors")
    expect(re.search(rf"# {len(vectors)} vectors", machine.text()), machine)


@case("the operations that the processor refuses")
def _():
    check(False)


@case("the others, with the unit kept off")
def _():
    check(True, "--set=fpu_emulation=1")


main()
