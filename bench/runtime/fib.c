/* Naive recursive Fibonacci, the same algorithm as fib.wat. */
#include <stdint.h>

__attribute__((noinline)) uint32_t native_fib(uint32_t n) {
  return n < 2 ? n : native_fib(n - 1) + native_fib(n - 2);
}
