/* The session functions used from C: the header compiles as C99, a session
 * opens on a pseudo-terminal and closes, and the NULL-handle and obsolete
 * rules hold. Exit status 0 on success. */
#define _DEFAULT_SOURCE
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tlkcom.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  int master = -1;
  int slave = -1;
  char path[256];
  TlkHandle h = (TlkHandle)(uintptr_t)1;
  unsigned char buffer[8] = {0};

  check(openpty(&master, &slave, path, NULL, NULL) == 0, "openpty");
  check(setenv("TLK_COM41", path, 1) == 0, "setenv");

  check(TlkOpenComEx(&h, L"RS232;port=COM41;speed=115200") == TLK_S_OK, "open COM41");
  check(h != NULL, "handle stored");
  TlkCloseCom(h);

  h = (TlkHandle)(uintptr_t)1;
  check(TlkOpenComEx(&h, L"xyz") == TLK_E_CONNECT_STRING, "invalid connect string");
  check(h == NULL, "NULL stored on failure");
  check(TlkOpenComEx(NULL, L"xyz") == TLK_E_POINTER, "NULL output pointer");

  check(TlkSendRecvPacket(NULL, 0xC0, NULL, 0, buffer, sizeof buffer, 0) == TLK_E_NOT_OPEN,
        "NULL handle");
  check(TlkSendPacket(NULL, 1, 2, 3) == TLK_E_OBSOLETE, "TlkSendPacket");
  check(TlkRecvResponse(NULL) == TLK_E_OBSOLETE, "TlkRecvResponse");
  TlkCloseCom(NULL);

  close(slave);
  close(master);
  return failures == 0 ? 0 : 1;
}
