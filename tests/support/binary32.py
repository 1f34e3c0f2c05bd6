"""An exact binary32 oracle: a decimal text's value by rational arithmetic, rounded once.

Never Python's float(): it rounds to double first, and double rounding is wrong for some texts."""

from __future__ import annotations

import math
import struct
from fractions import Fraction

F32_INF = 0x7F800000
F32_SIGN = 0x80000000


def f32_bits(x: float) -> int:
    """Bits of a double that is exactly a binary32 value (NaN included)."""
    (d,) = struct.unpack("<Q", struct.pack("<d", x))
    if math.isnan(x):
        mant = d & ((1 << 52) - 1)
        assert mant & ((1 << 29) - 1) == 0, f"NaN payload not from binary32: {d:#018x}"
        return ((d >> 63) << 31) | (0xFF << 23) | (mant >> 29)
    (bits,) = struct.unpack("<I", struct.pack("<f", x))
    (back,) = struct.unpack("<f", struct.pack("<I", bits))
    assert back == x and math.copysign(1, back) == math.copysign(1, x), f"{x!r} is not binary32"
    return bits


def bits_to_float(bits: int) -> float:
    """The binary32 bit pattern widened to a Python float."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def _round_half_even(num: int, den: int) -> int:
    q, r = divmod(num, den)
    if 2 * r > den or (2 * r == den and q & 1):
        q += 1
    return q


def fraction_to_f32_bits(value: Fraction, negative: bool) -> int:
    """Round |value| once to the nearest binary32 (ties to even), apply sign."""
    sign = F32_SIGN if negative else 0
    m = abs(value)
    if m == 0:
        return sign
    n, d = m.numerator, m.denominator
    e = n.bit_length() - d.bit_length()  # 2^e <= m < 2^(e+1), maybe off by one
    if (n < (d << e)) if e >= 0 else ((n << -e) < d):
        e -= 1
    if e < -126:
        # Subnormal range: units of 2^-149; a carry into 2^23 is the
        # smallest normal, which the same encoding gives.
        q = _round_half_even(n << 149, d)
        return sign | q
    shift = e - 23  # q = m / 2^shift in [2^23, 2^24)
    q = _round_half_even(n, d << shift) if shift >= 0 else _round_half_even(n << -shift, d)
    if q == 1 << 24:
        q >>= 1
        e += 1
    if e > 127:
        return sign | F32_INF
    return sign | ((e + 127) << 23) | (q - (1 << 23))


def bits_to_fraction(bits: int) -> Fraction:
    """Exact value of a finite non-negative binary32 bit pattern."""
    exp, mant = bits >> 23, bits & 0x7FFFFF
    if exp == 0:
        return Fraction(mant, 1 << 149)
    return Fraction(mant | 0x800000) * Fraction(2) ** (exp - 150)


def decimal_text(value: Fraction) -> str:
    """Exact decimal text of a dyadic fraction (finite expansion)."""
    n, d = value.numerator, value.denominator
    k = d.bit_length() - 1
    assert d == 1 << k and n >= 0
    digits = str(n * 5**k).rjust(k + 1, "0")
    return digits[: len(digits) - k] + ("." + digits[len(digits) - k :] if k else "")


def decimal_parts(text: str) -> tuple[bool, int, int] | None:
    """(negative, D, E) with the text's value = D * 10^E, by the value
    grammar; None when the text is not a plain decimal."""
    negative = False
    s = text
    if s[:1] in ("+", "-"):
        negative = s[0] == "-"
        s = s[1:]
    mant, exp = s, 0
    for marker in ("e", "E"):
        if marker in s:
            mant, _, exp_text = s.partition(marker)
            if exp_text[:1] in ("+", "-"):
                sign, body = exp_text[0], exp_text[1:]
            else:
                sign, body = "+", exp_text
            if not body or not body.isascii() or not body.isdigit():
                return None
            exp = int(body) if sign == "+" else -int(body)
            break
    whole, point, frac = mant.partition(".")
    for part in (whole, frac):
        if part and not (part.isascii() and part.isdigit()):
            return None
    if not whole and not frac:
        return None
    digits = (whole + frac).lstrip("0")
    return negative, int(digits) if digits else 0, exp - len(frac)


def expected_bits(text: str) -> int:
    """The binary32 bits of a decimal text, exactly rounded."""
    parts = decimal_parts(text)
    assert parts is not None, text
    negative, D, E = parts
    sign = F32_SIGN if negative else 0
    if D == 0:
        return sign
    L = len(str(D))
    if L - 1 + E >= 39:  # >= 1e39
        return sign | F32_INF
    if L + E <= -46:  # < 1e-46 < 2^-150
        return sign
    value = Fraction(D) * Fraction(10) ** E
    return fraction_to_f32_bits(value, negative)
