/* read_variable: the smallest complete host program. Opens a session on a
   serial connect string, detects the target, reads one 32-bit variable a few
   times and prints the communication log of the last read.

   usage: read_variable CONNECT-STRING ADDRESS
   e.g.   TLK_COM3=/dev/ttyUSB0 read_variable "RS232;port=COM3;speed=115200" 0x1000 */
#include <stdio.h>
#include <stdlib.h>
#include <tlkcom.h>

static int fail(const char* what, TlkResult code) {
  char text[256];
  TlkGetErrorMessage((uint32_t)code, text, sizeof text);
  fprintf(stderr, "%s failed: 0x%08x %s", what, (unsigned)code, text);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONNECT-STRING ADDRESS\n", argv[0]);
    return 2;
  }
  wchar_t connect[256];
  if (mbstowcs(connect, argv[1], 256) == (size_t)-1) return 2;
  const uint64_t address = strtoull(argv[2], NULL, 0);

  TlkHandle com = NULL;
  TlkResult hr = TlkOpenComEx(&com, connect);
  if (TLK_FAILED(hr)) return fail("TlkOpenComEx", hr);

  TlkBoardInfo info;
  hr = TlkDetect(com, &info);
  if (TLK_FAILED(hr)) {
    TlkCloseCom(com);
    return fail("TlkDetect", hr);
  }

  TlkEnableLogging(64 * 1024);
  TlkSetLogVerbosity(TLK_LOGLVL_DUMP);
  for (int i = 0; i < 3; ++i) {
    TlkEnableLogging(64 * 1024); /* keep only the last read's trace */
    uint32_t value = 0;
    hr = TlkReadVar(com, &value, address, sizeof value); /* arrives in host order */
    if (TLK_FAILED(hr)) {
      TlkCloseCom(com);
      return fail("TlkReadVar", hr);
    }
    printf("0x%llx = %u\n", (unsigned long long)address, value);
  }

  char line[256];
  while (TlkReadLogLine(line, sizeof line, NULL) == 0) fputs(line, stdout);
  TlkCloseCom(com);
  return 0;
}
