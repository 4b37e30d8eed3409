// The kvorn program.
#include <cstdio>

int main() {
  std::fputs("usage: kvorn [--automation | run TASK.json [-o REPORT.xlsx] [--quiet] | --help | --version]\n", stderr);
  return 0;
}
