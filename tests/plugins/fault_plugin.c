/*
 * fault_plugin.c: a test plug-in that counts its references and misbehaves
 * on request, so the tests can check that the library releases every
 * interface it obtains and refuses answers that claim success without
 * handing anything over.
 *
 * fault_plugin_set_mode() chooses the misbehaviour of the next calls;
 * fault_plugin_live_references() is the sum of the reference counts of all
 * objects alive, fault_plugin_objects_created() how many were made.
 * Single-threaded use only (the tests call it from one thread).
 */
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "tlkcom.h"

#define EXPORT __attribute__((visibility("default")))

/* {8525A75A-432B-4D94-89F9-4BFDDA2727FD} */
static const TlkGuid kClsidFault = {
    0x8525A75A, 0x432B, 0x4D94, {0x89, 0xF9, 0x4B, 0xFD, 0xDA, 0x27, 0x27, 0xFD}};

enum {
  MODE_NORMAL = 0,
  MODE_CREATE_NULL = 1,        /* TlkGetClassObject succeeds with no object */
  MODE_QUERY_NULL = 2,         /* QueryInterface(plug-in) succeeds with no interface */
  MODE_CONFIGURE_NULL = 3,     /* Configure succeeds with no string */
  MODE_CONFIGURE_FAIL = 4,     /* Configure fails and leaves garbage in its out value */
  MODE_CREATE_FAIL_GARBAGE = 5 /* TlkGetClassObject fails and leaves garbage in *out */
};

static int g_mode;
static long g_liveReferences;
static long g_created;

typedef struct Fault {
  ITlkPlugin plugin;
  long refs;
} Fault;

EXPORT void fault_plugin_set_mode(int mode) { g_mode = mode; }
EXPORT long fault_plugin_live_references(void) { return g_liveReferences; }
EXPORT long fault_plugin_objects_created(void) { return g_created; }

static int Same(const TlkGuid* a, const TlkGuid* b) { return memcmp(a, b, sizeof *a) == 0; }

static TlkResult TLK_STDCALL QueryInterface(ITlkPlugin* self, const TlkGuid* iid, void** out) {
  Fault* f = (Fault*)self;
  *out = NULL;
  if (Same(iid, &TLK_IID_PLUGIN) && g_mode == MODE_QUERY_NULL) return TLK_S_OK;
  if (!Same(iid, &TLK_IID_UNKNOWN) && !Same(iid, &TLK_IID_PLUGIN)) return TLK_E_NOINTERFACE;
  ++f->refs;
  ++g_liveReferences;
  *out = self;
  return TLK_S_OK;
}

static uint32_t TLK_STDCALL AddRef(ITlkPlugin* self) {
  ++g_liveReferences;
  return (uint32_t)++((Fault*)self)->refs;
}

static uint32_t TLK_STDCALL Release(ITlkPlugin* self) {
  Fault* f = (Fault*)self;
  long left = --f->refs;
  --g_liveReferences;
  if (left == 0) free(f);
  return (uint32_t)left;
}

static TlkResult TLK_STDCALL Configure(ITlkPlugin* self, void* window, const wchar_t* current,
                                       wchar_t** edited) {
  static const wchar_t kPrefix[] = L"edited:";
  size_t n;
  (void)self;
  (void)window;
  if (g_mode == MODE_CONFIGURE_NULL) {
    *edited = NULL;
    return TLK_S_OK;
  }
  if (g_mode == MODE_CONFIGURE_FAIL) {
    *edited = (wchar_t*)(uintptr_t)0x1234; /* not a string: must never be touched */
    return TLK_RESULT(0x80041234);
  }
  n = wcslen(current);
  *edited = (wchar_t*)TlkTaskMemAlloc((n + 8) * sizeof(wchar_t));
  if (*edited == NULL) return TLK_E_OUTOFMEMORY;
  wcscpy(*edited, kPrefix);
  wcscat(*edited, current);
  return TLK_S_OK;
}

static TlkResult TLK_STDCALL Connect(ITlkPlugin* self, const wchar_t* s) {
  (void)self, (void)s;
  return TLK_S_OK;
}
static TlkResult TLK_STDCALL Disconnect(ITlkPlugin* self) {
  (void)self;
  return TLK_S_OK;
}
static TlkResult TLK_STDCALL SendRecvPacket(ITlkPlugin* self, uint32_t c, const uint8_t* d,
                                            uint16_t dl, uint8_t* r, uint16_t rs, int32_t f) {
  (void)self, (void)c, (void)d, (void)dl, (void)r, (void)rs, (void)f;
  return TLK_E_NOTIMPL;
}
static TlkResult TLK_STDCALL Feature(ITlkPlugin* self, int32_t f) {
  (void)self, (void)f;
  return TLK_S_OK;
}

static const ITlkPluginVtbl kVtbl = {QueryInterface, AddRef,     Release,        Configure, Connect,
                                     Disconnect,     SendRecvPacket, Feature, Feature};

EXPORT TlkResult TLK_STDCALL TlkGetClassObject(const TlkGuid* clsid, const TlkGuid* iid,
                                               void** out) {
  Fault* f;
  TlkResult hr;
  *out = NULL;
  if (!Same(clsid, &kClsidFault)) return TLK_E_CLASS_NOT_AVAILABLE;
  if (g_mode == MODE_CREATE_NULL) return TLK_S_OK;
  if (g_mode == MODE_CREATE_FAIL_GARBAGE) {
    *out = (void*)(uintptr_t)0x5678;
    return TLK_E_OUTOFMEMORY;
  }
  f = (Fault*)calloc(1, sizeof *f);
  if (f == NULL) return TLK_E_OUTOFMEMORY;
  f->plugin.lpVtbl = &kVtbl;
  f->refs = 1;
  ++g_liveReferences;
  ++g_created;
  hr = QueryInterface(&f->plugin, iid, out);
  Release(&f->plugin);
  return hr;
}

EXPORT TlkResult TLK_STDCALL TlkGetPluginRegistration(uint32_t index, TlkPluginRegistration* info) {
  if (index > 0) return TLK_S_FALSE;
  memset(info, 0, sizeof *info);
  info->clsid = kClsidFault;
  info->userTypeName = L"Fault plug-in (tests)";
  info->progId = L"Tests.Fault";
  return TLK_S_OK;
}
