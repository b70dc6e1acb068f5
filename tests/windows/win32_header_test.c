/* The public header in a Windows program written in C, included after
 * <windows.h>: the records are the system's DCB and COMMTIMEOUTS, result
 * codes are HRESULTs, and the library's defaults fill the system's record.
 * Exit status 0 on success. */
#include <windows.h>

#include <stdio.h>

#include "tlkcom.h"

static int failures = 0;
#define CHECK(cond)                                        \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                          \
    }                                                      \
  } while (0)

int main(void) {
  DCB dcb;
  COMMTIMEOUTS timeouts;
  HRESULT hr;
  memset(&dcb, 0xAA, sizeof dcb);
  hr = TlkGetRS232Defaults(&dcb, &timeouts);
  CHECK(hr == S_OK);
  CHECK(sizeof(DCB) == 28 && sizeof(COMMTIMEOUTS) == 20);
  CHECK(dcb.DCBlength == sizeof(DCB));
  CHECK(dcb.BaudRate == CBR_9600);
  CHECK(dcb.fBinary == TRUE && dcb.fParity == FALSE);
  CHECK(dcb.fDtrControl == DTR_CONTROL_DISABLE && dcb.fRtsControl == RTS_CONTROL_ENABLE);
  CHECK(dcb.ByteSize == 8 && dcb.Parity == NOPARITY && dcb.StopBits == ONESTOPBIT);
  CHECK(dcb.XonChar == 0x11 && dcb.XoffChar == 0x13 && dcb.XonLim == 100 && dcb.XoffLim == 100);
  CHECK(timeouts.ReadIntervalTimeout == 40 && timeouts.ReadTotalTimeoutMultiplier == 40 &&
        timeouts.ReadTotalTimeoutConstant == 50 && timeouts.WriteTotalTimeoutMultiplier == 40 &&
        timeouts.WriteTotalTimeoutConstant == 50);
  /* The system's codes and the library's agree. */
  CHECK(TLK_E_POINTER == E_POINTER && TLK_E_INVALIDARG == E_INVALIDARG && TLK_E_FAIL == E_FAIL);
  CHECK(FAILED(TLK_E_RESPONSE_TIMEOUT) && SUCCEEDED(TLK_S_RECORDER_RUNNING));
  CHECK(TlkOpenComEx(NULL, L"RS232;port=COM1") == E_POINTER);
  return failures == 0 ? 0 : 1;
}
