// From the formats of the registers to the unpacked form, and back: this is where all rounding happens.
//
// Tininess is judged before rounding. When the trap for an overflow or an underflow is enabled, that exception is
// raised alone, without inexact.
#include "unpacked.h"

namespace {

// Encodings are cut up and built from these two widths, with the fraction lowest, the exponent
// above it and the sign on top. For SINGLE that makes limit() 255, bias() 127 and sign_bit() 31.
// decode shifts a fraction up by spare_bits() to put it just below LEADING_BIT, and encode_number
// shifts it down again.
struct Format {
  int fraction_bits;
  int exponent_bits;

  constexpr int limit() const { return (1 << exponent_bits) - 1; }  // the exponent of infinities and NaNs
  constexpr int bias() const { return limit() / 2; }
  constexpr int sign_bit() const { return fraction_bits + exponent_bits; }
  constexpr int spare_bits() const { return LEADING_BIT - fraction_bits; }  // of an unpacked significand

  // A significand that still has its leading one adds one to the exponent.
  Wide compose(int exponent, const Wide& significand) const {
    // The addition has to carry from one field into the other: SINGLE.compose(126, 2^23) is 127 <<
    // 23, or 0x3f800000, which is 1.0.
    return (Wide::of(exponent) << fraction_bits) + significand;
  }
};

constexpr Format SINGLE{23, 8};
constexpr Format DOUBLE{52, 11};
constexpr Format QUAD{112, 15};

constexpr Format format_of(fp_op_type type) {
  return type == fp_op_single ? SINGLE : type == fp_op_double ? DOUBLE : QUAD;
}
constexpr bool is_integer(fp_op_type type) { return type == fp_op_int32 || type == fp_op_int64; }

// The accessors in `fs` decide which registers are meant. fp_use_image and fpu_simulator install
// different ones, and one of them must have run before an operand is read or written.
uint32_t _fp_unpack_word(const fp_simd_type* fs, uint32_t n) {
  return fs->fp_current_read_freg(fs->fp_current_pfregs, n);
}

uint64_t _fp_unpack_extword(const fp_simd_type* fs, uint32_t n) {
  return fs->fp_current_read_dreg(fs->fp_current_pfregs, n);
}

void _fp_pack_word(fp_simd_type* fs, uint32_t n, uint32_t value) {
  fs->fp_current_write_freg(fs->fp_current_pfregs, n, value);
}

void _fp_pack_extword(fp_simd_type* fs, uint32_t n, uint64_t value) {
  fs->fp_current_write_dreg(fs->fp_current_pfregs, n, value);
}

void clear_exception(fp_simd_type* fs, fp_exception_type exception) {
  fs->fp_current_exceptions &= ~exception_bit(exception);
}

bool traps(const fp_simd_type* fs, fp_exception_type exception) {
  return (fs->fp_fsrtem & exception_bit(exception)) != 0;
}

// ---- Unpacking

unpacked decode_integer(Wide bits, int width) {
  // The most negative value needs no special case: 0x80000000 negated and cut to 32 bits is
  // 0x80000000 again, now read as the magnitude 2^31. The exponent LEADING_BIT makes the
  // significand count as a whole number until fpu_normalize moves it.
  const bool negative = bits.bit(width - 1);
  if (negative) bits.negate();
  unpacked x{.sign = negative, .fpclass = fp_normal, .exponent = LEADING_BIT, .significand = bits.low_bits(width)};
  fpu_normalize(&x);
  return x;
}

unpacked decode(fp_simd_type* fs, const Wide& bits, Format format) {
  constexpr int QUIET_BIT = LEADING_BIT - 1;
  const int exponent = (bits >> format.fraction_bits).low() & format.limit();
  // A subnormal has the scale of encoded exponent 1 but no implied leading one, hence the max. The
  // single 0x00000001 starts at exponent 1 - 127 = -126 with only the lowest fraction bit set, and
  // normalizing takes it down 23 places to -149.
  unpacked x{.sign = bits.bit(format.sign_bit()),
             .fpclass = fp_normal,
             .exponent = max(exponent, 1) - format.bias(),
             .significand = bits.low_bits(format.fraction_bits) << format.spare_bits()};

  if (exponent == 0) {
    fpu_normalize(&x);
  } else if (exponent != format.limit()) {
    x.significand.set_bit(LEADING_BIT);
  } else if (x.significand.is_zero()) {
    x.fpclass = fp_infinity;
  } else if (x.significand.bit(QUIET_BIT)) {
    x.fpclass = fp_quiet;
  } else {
    // The quiet bit is set so that a NaN passed on as a result is encoded as a quiet one. The
    // class stays fp_signaling, because chosen_nan ranks the operands by it.
    x.fpclass = fp_signaling;
    x.significand.set_bit(QUIET_BIT);
    fpu_set_exception(fs, fp_invalid);
  }
  return x;
}

// ---- Packing

// Whether the direction takes a value of this sign away from zero, whatever was dropped.
bool rounds_outward(const fp_simd_type* fs, bool sign) {
  return fs->fp_direction == (sign ? fp_negative : fp_positive);
}

// Drops the lowest `n` bits of the significand, rounding what is left. Returns whether anything was lost.
bool round(fp_simd_type* fs, unpacked* x, int n) {
  fpu_rightshift(x, n);
  if (!x->rounded && !x->sticky) return false;
  fpu_set_exception(fs, fp_inexact);
  // `rounded` is the highest bit dropped and `sticky` tells of the ones below it. An exact half
  // goes to the even neighbour: 3 and a half becomes 4, while 2 and a half stays 2.
  const bool past_half_or_odd = x->rounded && (x->sticky || x->significand.bit(0));
  if (fs->fp_direction == fp_nearest ? past_half_or_odd : rounds_outward(fs, x->sign)) {
    x->significand = x->significand + Wide::of(1);
  }
  // What was dropped has now been dealt with. The flags must not outlive it, as limit_precision
  // hands the rounded value on to be rounded again.
  x->rounded = x->sticky = false;
  return true;
}

// The significand is the whole encoding: if rounding carries, that makes the smallest normal number.
Wide encode_tiny(fp_simd_type* fs, unpacked x, Format format, int exponent) {
  // Subnormals have the scale of exponent 1, so each step below that costs one more bit than a
  // normal number loses. At exponent 0 the shift is spare_bits() + 1.
  const bool inexact = round(fs, &x, format.spare_bits() + 1 - exponent);
  // Without the trap, underflow needs a loss of accuracy as well as tininess; with it, an exact
  // subnormal raises it too.
  if (inexact || traps(fs, fp_underflow)) fpu_set_exception(fs, fp_underflow);
  if (traps(fs, fp_underflow)) clear_exception(fs, fp_inexact);
  return x.significand;
}

Wide encode_overflow(fp_simd_type* fs, bool sign, Format format) {
  fpu_set_exception(fs, fp_overflow);
  fpu_set_exception(fs, fp_inexact);
  if (traps(fs, fp_overflow)) clear_exception(fs, fp_inexact);
  Wide bits = format.compose(format.limit(), {});
  // Infinity less one is the largest finite number: 0x7f800000 becomes 0x7f7fffff in single. This
  // is the result when rounding goes towards zero or away from the infinity of this sign. encode
  // adds the sign bit later.
  if (fs->fp_direction != fp_nearest && !rounds_outward(fs, sign)) bits.subtract(Wide::of(1));  // the largest finite
  return bits;
}

Wide encode_number(fp_simd_type* fs, unpacked x, Format format) {
  const int exponent = x.exponent + format.bias();
  if (exponent <= 0) return encode_tiny(fs, x, format, exponent);
  round(fs, &x, format.spare_bits());
  // Rounding up can turn all ones into the next power of two, one bit longer. compose then adds
  // two to exponent - 1 and leaves a zero fraction, so only the overflow test has to know of the
  // carry: the largest single exponent, 254, becomes 255 with it.
  const bool carried = x.significand.bit(format.fraction_bits + 1);
  if (exponent + carried >= format.limit()) return encode_overflow(fs, x.sign, format);
  return format.compose(exponent - 1, x.significand);
}

Wide encode(fp_simd_type* fs, const unpacked& x, Format format) {
  Wide bits{};
  if (x.is_nan()) {
    bits = format.compose(format.limit(), (x.significand >> format.spare_bits()).low_bits(format.fraction_bits));
  } else if (x.fpclass == fp_infinity) {
    bits = format.compose(format.limit(), {});
  } else if (x.fpclass != fp_zero) {
    bits = encode_number(fs, x, format);
  }
  if (x.sign) bits.set_bit(format.sign_bit());
  return bits;
}

// A quad result may be asked to have only the precision of a narrower format.
unpacked limit_precision(fp_simd_type* fs, unpacked x) {
  if (x.fpclass != fp_normal || fs->fp_precision == fp_extended) return x;
  if (fs->fp_precision != fp_precision_3) {
    const Format narrower = fs->fp_precision == fp_single ? SINGLE : DOUBLE;
    // Going through the narrower encoding applies its range as well as its precision, so a value
    // too large for it comes back as an infinity or as its largest finite number.
    return decode(fs, encode(fs, x, narrower), narrower);
  }
  // Keeps 64 significant bits and the full exponent range. Adding DROPPED to the exponent makes up
  // for the shift, and normalizing puts the leading one back, also when rounding has carried.
  constexpr int DROPPED = LEADING_BIT + 1 - 64;
  round(fs, &x, DROPPED);
  x.exponent += DROPPED;
  fpu_normalize(&x);
  return x;
}

Wide encode_integer(fp_simd_type* fs, unpacked x, int width) {
  if (x.fpclass == fp_zero) return {};
  // The limit on the magnitude depends on the sign. For 32 bits it is 2^31 for a negative number
  // and 2^31 - 1 for a positive one, so -2147483648.0 converts and 2147483648.0 is invalid and
  // gives 0x7fffffff.
  Wide extreme = Wide::power_of_two(width - 1);
  if (!x.sign) extreme.subtract(Wide::of(1));

  if (x.fpclass == fp_normal && x.exponent < width) {
    round(fs, &x, LEADING_BIT - x.exponent);
    if (compare(x.significand, extreme) <= 0) {
      if (x.sign) x.significand.negate();
      return x.significand;
    }
  }
  // Infinities, NaNs and values out of range end here. The rounding above may already have raised
  // inexact, which must not accompany invalid.
  clear_exception(fs, fp_inexact);
  fpu_set_exception(fs, fp_invalid);
  return extreme;
}

}  // namespace

int fp_width(fp_op_type type) { return type <= fp_op_single ? 32 : type == fp_op_extended ? 128 : 64; }

Wide fp_read_operand(const fp_simd_type* fs, uint32_t field, fp_op_type type) {
  if (fp_width(type) == 32) return Wide::of(_fp_unpack_word(fs, field));
  if (fp_width(type) == 64) return Wide::of(_fp_unpack_extword(fs, double_index(field)));
  // A quad lies in two consecutive double registers, the upper half in the first.
  return Wide::of(_fp_unpack_extword(fs, quad_index(field)), _fp_unpack_extword(fs, quad_index(field) + 1));
}

void fp_write_operand(fp_simd_type* fs, uint32_t field, fp_op_type type, const Wide& bits) {
  if (fp_width(type) == 32) return _fp_pack_word(fs, field, bits.low());
  if (fp_width(type) == 64) return _fp_pack_extword(fs, double_index(field), bits.low());
  _fp_pack_extword(fs, quad_index(field), bits.high());
  _fp_pack_extword(fs, quad_index(field) + 1, bits.low());
}

unpacked _fp_unpack(fp_simd_type* fs, uint32_t field, fp_op_type type) {
  const Wide bits = fp_read_operand(fs, field, type);
  return is_integer(type) ? decode_integer(bits, fp_width(type)) : decode(fs, bits, format_of(type));
}

void _fp_pack(fp_simd_type* fs, const unpacked& x, uint32_t field, fp_op_type type) {
  const Wide bits = is_integer(type) ? encode_integer(fs, x, fp_width(type))
                                     : encode(fs, type == fp_op_extended ? limit_precision(fs, x) : x, format_of(type));
  // Encoding has to come first, since it is what raises the exceptions that will_trap looks for.
  // An operation that traps leaves its destination as it was.
  if (!will_trap(fs)) fp_write_operand(fs, field, type, bits);
}
