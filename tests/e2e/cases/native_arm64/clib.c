#include <stdint.h>
#include <string.h>

typedef struct { float x, y, z; } Vec3;       // three floats: v registers
typedef struct { int64_t a, b; } Pair16;      // 16 bytes: two general registers
typedef struct { uint8_t b[17]; } Bytes17;    // 17 bytes: by reference
typedef struct { uint8_t r, g, b; } Rgb;      // 3 bytes: one register, read exactly
typedef struct { float v[3]; } Tri;           // an array of three floats: v registers
typedef struct { uint8_t b[3]; int32_t n; } Tagged;  // n at 4: one register
typedef struct { double x; int64_t n; } Mixed16;     // a float beside an integer: two general registers
typedef struct { float f; int32_t n; } Mixed8;        // one general register
typedef struct { double x, y; int64_t n; } Mixed24;   // by reference
typedef union { float f; uint32_t bits; } FloatBits;  // not floats alone: one general register
typedef union { float f; float g[2]; } FloatPair;     // floats alone: two v registers

Vec3 c_scale3(Vec3 v, float k) { return (Vec3){v.x * k, v.y * k, v.z * k}; }

Pair16 c_swap16(Pair16 p) { return (Pair16){p.b, p.a}; }

// Writes into the struct it received: the caller's value must not change.
int64_t c_sum17(Bytes17 s) {
  int64_t sum = 0;
  for (int i = 0; i < 17; i++) sum += s.b[i];
  memset(s.b, 0, sizeof s.b);
  return sum;
}

Bytes17 c_fill17(uint8_t base) {
  Bytes17 s;
  for (int i = 0; i < 17; i++) s.b[i] = (uint8_t)(base + i);
  return s;
}

Rgb c_gray(Rgb c) { return (Rgb){c.g, c.g, c.g}; }

Tri c_tri_rev(Tri t) { return (Tri){{t.v[2], t.v[1], t.v[0]}}; }

Tagged c_tag_next(Tagged t) { return (Tagged){{t.b[0] + 1, t.b[1] + 1, t.b[2] + 1}, t.n * 2}; }

Mixed16 c_mix16(Mixed16 m) { return (Mixed16){m.x * 2.0, m.n + 1}; }
Mixed8 c_mix8(Mixed8 m) { return (Mixed8){m.f + 0.5f, m.n * 3}; }
Mixed24 c_mix24(Mixed24 m) { return (Mixed24){m.y, m.x, m.n - 1}; }
uint32_t c_bits(FloatBits u) { return u.bits; }
float c_pair_sum(FloatPair p) { return p.g[0] + p.g[1]; }

// A C int of -1 and a char taken from a wider value: C returns the
// register as it was, the bits above the int or the char left over.
int c_minus_one(int64_t wide) { return (int)wide; }
char c_low_char(int64_t wide) { return (char)wide; }

// Seven integers and a stacked piece: the pair takes x0 and x1, six of the
// integers x2 to x7, the seventh the first stack slot.
int64_t c_mixed(Pair16 p, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g) {
  return p.a * 100000000 + p.b * 10000000 + a * 1000000 + b * 100000 + c * 10000 + d * 1000 + e * 100 +
         f * 10 + g;
}

// The pair finds one register left: it goes whole to the stack, and so
// does the integer after it.
int64_t c_late(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g, Pair16 p,
               int64_t h) {
  return a + b + c + d + e + f + g + p.a * 100 + p.b * 1000 + h * 10000;
}

// C calls back into Ryn with the same shapes.
Vec3 ryn_add3(Vec3 a, Vec3 b);
Pair16 ryn_twice16(Pair16 p);
int64_t ryn_last17(Bytes17 s, int32_t n, int8_t m);
Bytes17 ryn_make17(uint8_t base);
Tri ryn_tri_half(Tri t);
Tagged ryn_tag_sum(Tagged t);
Mixed16 ryn_mix16(Mixed16 m);
Mixed24 ryn_mix24(Mixed24 m);

int64_t c_callback(void) {
  Vec3 v = ryn_add3((Vec3){1.5f, 2.5f, 3.5f}, (Vec3){0.5f, 0.5f, 0.5f});
  if (v.x != 2.0f || v.y != 3.0f || v.z != 4.0f) return 1;
  Pair16 p = ryn_twice16((Pair16){21, -4});
  if (p.a != 42 || p.b != -8) return 2;
  Bytes17 s;
  for (int i = 0; i < 17; i++) s.b[i] = (uint8_t)i;
  // Narrow arguments with garbage above them: the body extends them itself.
  int64_t dirty = (int64_t)0x7777777700000000 | (uint32_t)-3;
  int64_t (*last)(Bytes17, int64_t, int64_t) = (int64_t (*)(Bytes17, int64_t, int64_t))ryn_last17;
  if (last(s, dirty, 0x1234560000000000 | 0xfe) != 16 - 3 - 2) return 3;
  Bytes17 made = ryn_make17(200);
  if (made.b[0] != 200 || made.b[16] != 216) return 4;
  Tri half = ryn_tri_half((Tri){{3.0f, -1.0f, 0.5f}});
  if (half.v[0] != 1.5f || half.v[1] != -0.5f || half.v[2] != 0.25f) return 5;
  Tagged sum = ryn_tag_sum((Tagged){{5, 6, 7}, 100});
  if (sum.b[0] != 7 || sum.b[1] != 6 || sum.b[2] != 5 || sum.n != 118) return 6;
  Mixed16 m = ryn_mix16((Mixed16){1.25, 4});
  if (m.x != 3.75 || m.n != -4) return 7;
  Mixed24 w = ryn_mix24((Mixed24){0.5, 8.0, 9});
  if (w.x != 8.5 || w.y != 0.5 || w.n != 18) return 8;
  return 0;
}
