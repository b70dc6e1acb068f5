/* The public header compiled as C: a few calls of the message and log
 * functions through the shared library. Exit status 0 on success. */
#include <stdio.h>
#include <string.h>

#include "tlkcom.h"

/* Calls the library without a test framework: a failed check prints its place and raises one
   shared counter, so later checks still run, and main turns the counter into the exit status. */
static int failures = 0;

#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                               \
    }                                                           \
  } while (0)

int main(void) {
  char text[256];
  uint32_t count = 0;

  /* 17 characters plus CR and LF make 19; the terminator is not counted. */
  CHECK(TlkGetErrorMessage((uint32_t)TLK_E_RESPONSE_TIMEOUT, text, sizeof text) == 19);
  CHECK(strcmp(text, "Response timeout.\r\n") == 0);
  CHECK(TlkGetErrorMessage2(NULL, 0x848A1006u, text, sizeof text) == 0);

  CHECK(TlkEnableLogging(4096) == TLK_S_OK);
  CHECK(TlkSetLogVerbosity(2) == TLK_S_OK);
  CHECK(TlkLogBeginRecord(TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, "ReadVar(addr:0x1000)") == 0);
  CHECK(TlkLogText(TLK_LOGLVL_BASIC, "\nvalue %d\n", 42) == 0);
  CHECK(TlkLogTextW(TLK_LOGLVL_BASIC, L"wide %ls\n", L"text") == 0);
  CHECK(TlkLogEndRecordResult(NULL, TLK_E_RESPONSE_TIMEOUT) == 0);

  /* The line feed that opens the "value" text ends the header line, so the value comes back as a
     line of its own, indented by two blanks. */
  const char* expected[] = {"@s00000002$ReadVar(addr:0x1000) \n", "  value 42\n",
                            "  wide text\n", "  done [ERROR code=0x80000101]\n"};
  for (int i = 0; i < 4; ++i) {
    CHECK(TlkReadLogLine(text, sizeof text, &count) == TLK_S_OK);
    CHECK(strcmp(text, expected[i]) == 0);
    CHECK(count == strlen(expected[i]));
  }
  CHECK(TlkReadLogLine(text, sizeof text, &count) == TLK_E_LOG_EMPTY);
  /* Size 0 gives this error code, which is the wanted result here. */
  CHECK(TlkEnableLogging(0) == TLK_E_OUTOFMEMORY);

  return failures == 0 ? 0 : 1;
}
