#include <cstdio>

int main() {
  std::fputs("ryn: no commands yet\n", stderr);
  return 2;
}
