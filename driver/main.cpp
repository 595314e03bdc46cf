#include <cstdio>

int main() {
  std::puts("korrin");
  return 0;
}
