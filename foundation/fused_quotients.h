// Quotients without the divider: a / b to the bit of the division, from a
// reciprocal of b shared by many quotients and fused multiply-adds. The
// ordered pass (ordered_proposals.cpp) divides so in the clones built for
// processors with FMA; its other clone divides.
//
// Binary64, round to nearest even (RN); u = 2^-53, ulp(x) the spacing of
// the doubles at x. With y = RN(1/b), q0 = RN(a y) and a correction
//   r = fma(-q, b, a),  q' = fma(r, y, q)
// (r = RN(a - b q), q' = RN(q + r y)), the theorem we build on (Markstein):
// if y is within half an ulp of 1/b and q is within one ulp of a/b, then
// r is exact and q' = RN(a/b), as long as nothing overflows or underflows.
// y = RN(1/b) meets the first condition; q0 does not always meet the
// second: a y is off a/b by a |y - 1/b|, up to an ulp of a/b when a's
// significand is below b's, so q0 can be 1.5 ulp away, and then r is not
// exact (at four bits, 13/15 gives y = 9/128 and q0 = 15/16, 1.13 ulp
// off). Hence two forms:
//
// fusedQuotients, any a and b: two corrections. After the first,
// q0 + r y = a/b + e0 ((1 + d)(1 + h) - 1) with e0 = a/b - q0 (|e0| < 1.5
// ulp), b y = 1 + d (|d| <= u) and h the rounding of r (|h| <= u): within
// 3.1 u ulp of a/b, so its rounding q1 is within one ulp, and the second
// correction is the theorem's. (Exhaustively at 4 to 16 bits of precision
// one correction sufficed too, but we have no proof of it at 53 bits.)
//
// fusedIntegerQuotients, integers a and b with |a| <= 2^31, 1 <= b <= 2^31:
// one correction. b q0 and a are multiples of ulp(q0) (q0 < 2^32), and
// |a - b q0| = b |e0| < 3 b ulp(q0) < 2^53 ulp(q0): r is exact. So
// q0 + r y = a/b + e0 d, within 1.5 u ulp(a/b) of a/b. a/b is never a
// midpoint m between doubles (a = b m would give a's odd part at least
// 2^53), and a - b m is a multiple of ulp(a/b)/4 <= 1, so |a/b - m| >=
// ulp(a/b)/(4b) >= 2^-33 ulp(a/b): no midpoint lies between q0 + r y and
// a/b, which round alike. a = +0 gives +0 at every step (-0 does not arise
// from an integer).
//
// The conditions are checked, not assumed: a lane outside them takes the
// division (see fusedQuotients).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// out = fma(a, b, c) lane by lane. One fused instruction per vector (or
// per half vector) in a function built for a target with FMA, into which
// this must be inlined; elsewhere it calls the library's fma (exact too,
// but slow). The lanes go through arrays because the compiler vectorises
// the lane loop over arrays, not over the vector's elements. (GCC's
// "avx512f" target does not include FMA's 256-bit forms: the AVX-512 clones
// name "fma" too.)
template <typename Lanes>
inline __attribute__((always_inline)) void fusedMultiplyAdd(const Lanes& a, const Lanes& b, const Lanes& c,
                                                            Lanes& out)
{
    constexpr size_t n = sizeof(Lanes) / sizeof(double);
    double x[n], y[n], z[n], f[n];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    std::memcpy(z, &c, sizeof z);
#pragma omp simd
    for (size_t i = 0; i < n; ++i)
        f[i] = __builtin_fma(x[i], y[i], z[i]);
    std::memcpy(&out, f, sizeof f);
}

// The denominators and first quotients for which fusedQuotients trusts the
// fused form: then a, b, y, every q and every nonzero r are normal and
// finite (r, when nonzero, is at least 2^-106 |a|, and |a| >= 2^-901).
inline constexpr double kFusedDenominatorLow = 1.0;
inline constexpr double kFusedDenominatorHigh = 0x1p100;
inline constexpr double kFusedQuotientLow = 0x1p-900;
inline constexpr double kFusedQuotientHigh = 0x1p900;

// RN(1 / b) where b is in [kFusedDenominatorLow, kFusedDenominatorHigh],
// NaN elsewhere (and for NaN b): the reciprocal fusedQuotients takes.
inline double fusedReciprocal(double b)
{
    const double y = 1 / b;
    return b >= kFusedDenominatorLow && b <= kFusedDenominatorHigh ? y : std::numeric_limits<double>::quiet_NaN();
}

// out = a / b lane by lane, the division's bits for any a and b, with y
// lane by lane fusedReciprocal(b). A lane whose q0 = a y is NaN (y NaN, a
// NaN or infinite times zero) or outside [kFusedQuotientLow,
// kFusedQuotientHigh] (a zero, subnormal, negative or infinite, or a
// quotient near the ends of the range) is divided; that costs a division
// of all lanes, once, when any lane needs it.
template <typename Lanes>
inline __attribute__((always_inline)) void fusedQuotients(const Lanes& a, const Lanes& b, const Lanes& y, Lanes& out)
{
    const Lanes q0 = a * y;
    Lanes r, q1;
    fusedMultiplyAdd(-q0, b, a, r);
    fusedMultiplyAdd(r, y, q0, q1);
    fusedMultiplyAdd(-q1, b, a, r);
    fusedMultiplyAdd(r, y, q1, out);
    Lanes low, high;
    for (size_t i = 0; i < sizeof(Lanes) / sizeof(a[0]); ++i) {
        low[i] = kFusedQuotientLow;
        high[i] = kFusedQuotientHigh;
    }
    const auto fused = (q0 >= low) & (q0 <= high);  // -1 in a lane that may stay fused, else 0
    auto all = fused[0];
    for (size_t i = 1; i < sizeof(Lanes) / sizeof(a[0]); ++i)
        all &= fused[i];
    if (all == 0)
        out = fused ? out : a / b;
}

// out = a / b lane by lane, the division's bits, for integers a and b with
// |a| <= 2^31 and 1 <= b <= 2^31, y = RN(1 / b); the caller checks b.
template <typename Lanes>
inline __attribute__((always_inline)) void fusedIntegerQuotients(const Lanes& a, const Lanes& b, const Lanes& y,
                                                                 Lanes& out)
{
    const Lanes q0 = a * y;
    Lanes r;
    fusedMultiplyAdd(-q0, b, a, r);
    fusedMultiplyAdd(r, y, q0, out);
}
