/* Prints each argument it received on a line of its own, in brackets, as the C runtime split
   them; the tests compare that with the words they gave. */
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  return 0;
}
