/* The five programs of bench_runtime, the same algorithms as programs.wat. */
#include <stdint.h>
#include <string.h>

// Integer workloads, each returning a number that depends on its results. The sieve, matrix and
// particle programs share this buffer. Each fills what it reads before reading it, so they can run
// in any order, but not at the same time.
static uint8_t memory[8 * 65536];

__attribute__((noinline)) uint32_t c_fib(uint32_t n) {
  return n < 2 ? n : c_fib(n - 1) + c_fib(n - 2);
}

__attribute__((noinline)) uint32_t c_sieve(uint32_t rounds) {
  uint32_t count = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    memset(memory, 1, 100000);
    count = 0;
    for (uint32_t i = 2; i < 100000; i++) {
      if (!memory[i]) continue;
      count++;
      // Smaller multiples were already cleared by smaller primes. For a prime i above 65535 the
      // square wraps, but the wrapped value stays above 100000, so no entry is cleared by mistake.
      for (uint32_t j = i * i; j < 100000; j += i) memory[j] = 0;
    }
  }
  return count;
}

// n may be at most 200: 200 * 200 * 4 = 160000 bytes, the distance between the arrays.
__attribute__((noinline)) uint32_t c_matrix(uint32_t n) {
  int32_t* a = (int32_t*)memory;
  int32_t* b = (int32_t*)(memory + 160000);
  // The product goes into memory as in the module, so its stores are kept.
  int32_t* c = (int32_t*)(memory + 320000);
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t j = 0; j < n; j++) {
      a[i * n + j] = (int32_t)(i + j);
      b[i * n + j] = (int32_t)(i - j);
    }
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t j = 0; j < n; j++) {
      uint32_t acc = 0;
      for (uint32_t k = 0; k < n; k++) acc += (uint32_t)a[i * n + k] * (uint32_t)b[k * n + j];
      c[i * n + j] = (int32_t)acc;
      sum += acc;
    }
  }
  return sum;
}

__attribute__((noinline)) uint64_t c_wrapsum(uint32_t n) {
  uint64_t sum = 0;
  // i is 64 bits wide and below 2^32, so i * i cannot overflow; the sum wraps modulo 2^64.
  for (uint64_t i = 0; i < n; i++) sum += (i * i) ^ (i >> 3);
  return sum;
}

struct particle {
  int32_t x, y, vx, vy;
};

__attribute__((noinline)) uint32_t c_structs(uint32_t steps) {
  struct particle* ps = (struct particle*)memory;
  for (uint32_t p = 0; p < 1000; p++) {
    ps[p].x = (int32_t)((p * 7919u) % 10000u);
    ps[p].y = (int32_t)((p * 104729u) % 10000u);
    ps[p].vx = (int32_t)(p % 13u) - 6;
    ps[p].vy = (int32_t)(p % 17u) - 8;
  }
  for (uint32_t s = 0; s < steps; s++) {
    for (uint32_t p = 0; p < 1000; p++) {
      int32_t x = ps[p].x + ps[p].vx, y = ps[p].y + ps[p].vy;
      if (x < 0 || x >= 10000) {
        ps[p].vx = -ps[p].vx;
        // x already holds the old step, so twice the reversed speed lands one step back: 9998 + 6
        // = 10004, then 10004 - 12 = 9992.
        x += ps[p].vx * 2;
      }
      if (y < 0 || y >= 10000) {
        ps[p].vy = -ps[p].vy;
        y += ps[p].vy * 2;
      }
      ps[p].x = x;
      ps[p].y = y;
    }
  }
  uint32_t sum = 0;
  for (uint32_t p = 0; p < 1000; p++) sum += (uint32_t)(ps[p].x + ps[p].y);
  return sum;
}
