// Vector (SIMD) code, which the compiled engine's C writer cannot take.
typedef int v4i __attribute__((vector_size(16)));
__attribute__((target("simd128"))) int vsum(int a) {
  v4i v = {a, a + 1, a + 2, a + 3};
  v4i w = v * v;
  return w[0] + w[1] + w[2] + w[3];
}
