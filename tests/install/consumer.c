/* A program built against an installed copy of the library: it must find the
   header and the shared object through pkg-config or find_package alone. */
#include <stdio.h>
#include <tlkcom.h>

int main(void) {
  char text[64];
  uint32_t n = TlkGetErrorMessage((uint32_t)TLK_E_RESPONSE_TIMEOUT, text, sizeof text);
  printf("%s", text);
  return n == 19 ? 0 : 1;
}
