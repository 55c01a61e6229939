/* The lowest floor: a program that prints one line and links only the C
   library, as a shell tool would. */
#include <stdio.h>

int main(void) {
  puts("floor version 0.0.0");
  return 0;
}
