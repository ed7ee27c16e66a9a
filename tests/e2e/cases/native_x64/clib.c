/*
 * Passes integers, structs and unions by value between C and Ryn code, in both directions. Most c_
 * functions rearrange, scale or add up what they receive, so a value read from the wrong register
 * or stack slot changes the result. c_callback goes the other way: it hands constants to the ryn_
 * functions, compares what they return, and gives back the number of the first check that fails,
 * or 0. Each c_ function tests its frame's alignment first and exits with status 3 if it is off.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct { double x, y; } Vec2;
// 24 bytes, past the 16 that System V passes in registers: it travels in memory, and the result is
// written through a hidden pointer.
typedef struct { int64_t a, b, c; } Triple;
// 12 bytes: the first two floats share one vector register, the third has its own.
typedef struct { float v[3]; } Tri;
typedef struct { uint8_t b[3]; int32_t n; } Tagged;
typedef union { float f; uint32_t bits; } FloatBits;  // SSE merged with INTEGER: one general register
typedef union { float f; float g[2]; } FloatPair;     // floats alone: one vector register
typedef union { double d[2]; int64_t n; } WideMix;    // INTEGER then SSE: rax/rdi, then xmm

// Every entry from Ryn code finds the stack 16-byte aligned at the call.
#define CHECK_ALIGNED()                                                   \
  do {                                                                    \
    if (((uintptr_t)__builtin_frame_address(0)) % 16 != 0) {             \
      fprintf(stderr, "misaligned stack in %s\n", __func__);              \
      exit(3);                                                            \
    }                                                                     \
  } while (0)

int64_t c_sum7(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g) {
  CHECK_ALIGNED();
  // Each argument has its own decimal place, so a swap shows: 1 to 7 give 7654321. The seventh
  // arrives on the stack, as six integers fill the registers.
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g;
}

Vec2 c_swap(Vec2 v) {
  CHECK_ALIGNED();
  return (Vec2){v.y, v.x};
}

Triple c_rotate(Triple t) {
  CHECK_ALIGNED();
  return (Triple){t.b, t.c, t.a};
}

Tri c_tri_rev(Tri t) {
  CHECK_ALIGNED();
  return (Tri){{t.v[2], t.v[1], t.v[0]}};
}

Tagged c_tag_next(Tagged t) {
  CHECK_ALIGNED();
  return (Tagged){{t.b[0] + 1, t.b[1] + 1, t.b[2] + 1}, t.n * 2};
}

uint32_t c_bits(FloatBits u) {
  CHECK_ALIGNED();
  return u.bits;
}

FloatBits c_from_bits(uint32_t bits) {
  CHECK_ALIGNED();
  FloatBits u;
  u.bits = bits;
  return u;
}

float c_pair_sum(FloatPair p) {
  CHECK_ALIGNED();
  return p.g[0] + p.g[1];
}

FloatPair c_pair_swap(FloatPair p) {
  CHECK_ALIGNED();
  return (FloatPair){.g = {p.g[1], p.g[0]}};
}

// The first eightbyte holds an integer in one member: INTEGER; the second
// only a double: SSE.
WideMix c_wide_next(WideMix w) {
  CHECK_ALIGNED();
  w.n += 1;
  w.d[1] *= 2.0;
  return w;
}

int64_t ryn_sum7(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
Vec2 ryn_scale(Vec2 v, double k);
Triple ryn_shift(Triple t);
Tri ryn_tri_half(Tri t);
Tagged ryn_tag_sum(Tagged t);
FloatPair ryn_pair_half(FloatPair p);
FloatBits ryn_bits_next(FloatBits u);
WideMix ryn_wide_twice(WideMix w);

// C calls back into Ryn with the same shapes.
int64_t c_callback(void) {
  CHECK_ALIGNED();
  if (ryn_sum7(1, 2, 3, 4, 5, 6, 7) != 7654321) return 1;
  Vec2 v = ryn_scale((Vec2){1.5, -2.0}, 4.0);
  if (v.x != 6.0 || v.y != -8.0) return 2;
  Triple t = ryn_shift((Triple){10, 20, 30});
  if (t.a != 11 || t.b != 22 || t.c != 33) return 3;
  Tri half = ryn_tri_half((Tri){{3.0f, -1.0f, 0.5f}});
  if (half.v[0] != 1.5f || half.v[1] != -0.5f || half.v[2] != 0.25f) return 4;
  // 118 is 100 + 5 + 6 + 7, and the bytes come back reversed.
  Tagged sum = ryn_tag_sum((Tagged){{5, 6, 7}, 100});
  if (sum.b[0] != 7 || sum.b[1] != 6 || sum.b[2] != 5 || sum.n != 118) return 5;
  FloatPair half2 = ryn_pair_half((FloatPair){.g = {3.0f, -5.0f}});
  if (half2.g[0] != 1.5f || half2.g[1] != -2.5f) return 6;
  FloatBits next = ryn_bits_next((FloatBits){.f = 1.0f});
  // 1.0f is 0x3f800000, so the expected pattern is that integer plus one.
  if (next.bits != 0x3f800001) return 7;
  WideMix twice = ryn_wide_twice((WideMix){.d = {0.0, 1.25}});
  if (twice.n != 0 || twice.d[1] != 2.5) return 8;
  return 0;
}
