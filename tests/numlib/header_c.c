/* The public header compiles as plain C and its names link from C. */
#include "matvek.h"

#include <stdio.h>

int main(void) {
  double a[2] = {1.0, 2.0};
  double b[2] = {3.0, 4.0};
  double c[2];
  AddV(2, a, b, c);
  void* block = AllocMemory(16);
  int ok = block != NULL && KillMemory(block) != 0 && c[0] == 4.0 && c[1] == 6.0;
  if (!ok) {
    fprintf(stderr, "C client of matvek.h failed\n");
    return 1;
  }
  return 0;
}
