/* The serial connect-string functions and records used from C: the header
 * compiles as C99 and the records have their documented layout there too. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "tlkcom.h"

/* Takes one pair of records through defaults, build and parse in turn, so a later step relies on
   the values an earlier one left behind. CHECK leaves main with 1 at the first condition that
   fails; 0 means that they all held. */
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                 \
    }                                                           \
  } while (0)

int main(void) {
  DCB dcb;
  COMMTIMEOUTS tmo;
  wchar_t text[64];
  int size = 64;
  int com = 0;
  uint32_t bits = 0;

  CHECK(sizeof(DCB) == 28 && offsetof(DCB, wReserved) == 12 && offsetof(DCB, ByteSize) == 18);
  CHECK(sizeof(COMMTIMEOUTS) == 20);
  CHECK(TlkGetRS232Defaults(&dcb, &tmo) == TLK_S_OK);
  /* Bit-fields have no address, so the flags word is copied out whole from offset 8. 0x1001 is bit
     0 (fBinary) plus bit 12, the low bit of fRtsControl. */
  memcpy(&bits, (const unsigned char*)&dcb + 8, sizeof bits);
  CHECK(bits == 0x1001 && dcb.fBinary == 1 && dcb.fRtsControl == 1);
  CHECK(dcb.BaudRate == 9600 && tmo.ReadTotalTimeoutConstant == 50);

  dcb.BaudRate = 115200;
  tmo.ReadIntervalTimeout = 5;
  CHECK(TlkBuildRS232ConnectString(4, &dcb, &tmo, text, &size) == TLK_S_OK);
  CHECK(wcscmp(text, L"RS232; port=COM4;speed=115200;tmoRI=5;") == 0);
  /* Zeroed so that old values cannot pass for parsed ones: the 50 expected below is not in the
     text and must come from the parser's defaults. */
  memset(&dcb, 0, sizeof dcb);
  memset(&tmo, 0, sizeof tmo);
  CHECK(TlkIsRS232ConnectString(text, &com, &dcb, &tmo) == TLK_S_OK);
  CHECK(com == 4 && dcb.BaudRate == 115200 && tmo.ReadIntervalTimeout == 5 && tmo.WriteTotalTimeoutConstant == 50);
  CHECK(TlkIsRS232ConnectString(L"plugin", NULL, NULL, NULL) == TLK_E_FAIL);
  return 0;
}
