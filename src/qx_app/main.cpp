#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("qx: the interpreter is not built yet");
  return 0;
}
