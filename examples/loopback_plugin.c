/*
 * loopback_plugin.c: a complete communication plug-in for tlkcom, in C.
 *
 * Instead of a medium it carries a small target of its own: every request
 * is answered the way the monitoring driver in a board answers it. The
 * target speaks the legacy protocol (version 2, little-endian, bus width 1,
 * 4 KiB of memory at address 0): board information (0xC0 and the brief
 * 0xC8), block reads and writes (0x01, 0x02, 0x03 masked) and sized reads
 * (0xD0-0xD2); every other command is refused with "Invalid command."
 * (status 0x81), so hosts fall back to what the board has. It shows plug-in
 * authors the whole interface:
 *
 *   - two classes in one module, described by TlkGetPluginRegistration() and
 *     created by TlkGetClassObject(): one with the V4 interface (whose V4
 *     exchange refuses every command, as a legacy board does) and one with
 *     the legacy interface only;
 *   - one object implementing three interfaces (the legacy and the V4
 *     plug-in interface and the error-text interface), with one reference
 *     count. Each interface is a face of its own whose table's functions
 *     take exactly that interface's type: a caller holding the legacy
 *     pointer calls through the legacy table, one holding the V4 pointer
 *     through the V4 table, and no function is ever called through a
 *     pointer of another function type (which C leaves undefined);
 *   - strings handed to the library allocated with TlkTaskMemAlloc();
 *   - the module around it (plugin_module.h): on Linux a shared object the
 *     library loads by its registered path, on Windows an in-process COM
 *     server (windows/plugin_module_com.c) whose objects aggregate the
 *     free-threaded marshaler, so that each thread's apartment gets the
 *     object's own pointer.
 *
 * Its connect string: "name=TEXT" sets the board name (default
 * "Loopback"); "fail=0xCODE" makes Connect fail with that code, whose text
 * the error-text interface gives. Configure adds the default name when none
 * is given.
 *
 * Register it with:  tlk plugins register /abs/path/libtlkloopback.so
 * (Windows: regsvr32 tlkloopback.dll)
 * and open it with the connect string "LOOP; name=Bench".
 *
 * Threads: every object has its own lock-free state; the library serialises
 * the calls of one session. The reference count is atomic.
 */
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "plugin_module.h"
#include "tlkcom.h"

#if defined(__GNUC__)
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define PLUGIN_EXPORT
#endif

/* The legacy-only class {C4AABED9-194C-4FF0-8F54-89A1A2A9D8FB}; the V4 class
 * is TLK_CLSID_EXAMPLE_LOOPBACK (short ID "LOOP"). */
static const TlkGuid kClsidLegacyOnly = {
    0xC4AABED9, 0x194C, 0x4FF0, {0x8F, 0x54, 0x89, 0xA1, 0xA2, 0xA9, 0xD8, 0xFB}};

#define MEMORY_SIZE 4096
#define COMMAND_BUFFER 64
#define STATUS_INVALID_COMMAND TLK_RESULT(0x80000081)
#define STATUS_INVALID_BUFFER TLK_RESULT(0x80000085)
#define STATUS_INVALID_SIZE TLK_RESULT(0x80000086)
#define LOOPBACK_E_CONNECT TLK_RESULT(0x80041001) /* the default code of fail= */

typedef struct Loopback {
  ITlkPlugin legacy;               /* answers IUnknown and the legacy interface */
  ITlkPluginV4 v4;                 /* answers the V4 interface */
  ITlkPluginErrorText errorText;   /* answers the error-text interface */
  atomic_uint refs;
  void* marshaler; /* the module's, made on first use (plugin_module.h) */
  int hasV4;
  int connected;
  char boardName[25];
  uint8_t memory[MEMORY_SIZE];
} Loopback;

static int SameGuid(const TlkGuid* a, const TlkGuid* b) { return memcmp(a, b, sizeof *a) == 0; }


/* A copy of `text` in the task allocator, or NULL. */
static wchar_t* TaskString(const wchar_t* text) {
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  wchar_t* copy = (wchar_t*)TlkTaskMemAlloc(bytes);
  if (copy != NULL) memcpy(copy, text, bytes);
  return copy;
}

/* The value of "key=" in a connect string, up to ';', ',' or the end. */
static int FindKey(const wchar_t* text, const wchar_t* key, wchar_t* value, size_t size) {
  size_t keyLength = wcslen(key);
  const wchar_t* p = text;
  while (p != NULL && *p != L'\0') {
    while (*p == L' ' || *p == L';' || *p == L',') ++p;
    if (wcsncmp(p, key, keyLength) == 0 && p[keyLength] == L'=') {
      const wchar_t* v = p + keyLength + 1;
      size_t n = 0;
      while (v[n] != L'\0' && v[n] != L';' && v[n] != L',') ++n;
      if (n >= size) n = size - 1;
      wmemcpy(value, v, n);
      value[n] = L'\0';
      return 1;
    }
    while (*p != L'\0' && *p != L';' && *p != L',') ++p;
  }
  return 0;
}

/* ---- the object: IUnknown and the plug-in interface ---- */

static TlkResult QueryObject(Loopback* obj, const TlkGuid* iid, void** out) {
  if (out == NULL) return TLK_E_POINTER;
  *out = NULL;
  if (iid == NULL) return TLK_E_POINTER;
  if (SameGuid(iid, &TLK_IID_UNKNOWN) || SameGuid(iid, &TLK_IID_PLUGIN)) {
    *out = &obj->legacy; /* the same IUnknown pointer from every face */
  } else if (obj->hasV4 && SameGuid(iid, &TLK_IID_PLUGIN_V4)) {
    *out = &obj->v4;
  } else if (SameGuid(iid, &TLK_IID_PLUGIN_ERROR_TEXT)) {
    *out = &obj->errorText;
  } else {
    return PluginModuleQueryMarshaler(&obj->legacy, &obj->marshaler, iid, out);
  }
  atomic_fetch_add(&obj->refs, 1);
  return TLK_S_OK;
}

static uint32_t AddRefObject(Loopback* obj) { return atomic_fetch_add(&obj->refs, 1) + 1; }

static uint32_t ReleaseObject(Loopback* obj) {
  uint32_t left = atomic_fetch_sub(&obj->refs, 1) - 1;
  if (left == 0) {
    PluginModuleReleaseMarshaler(obj->marshaler);
    free(obj);
    PluginModuleObjectGone();
  }
  return left;
}

static TlkResult ConfigureObject(const wchar_t* connectString, wchar_t** newConnectString) {
  wchar_t name[32];
  wchar_t* result;
  if (newConnectString == NULL) return TLK_E_POINTER;
  *newConnectString = NULL;
  if (connectString == NULL) connectString = L"";
  if (FindKey(connectString, L"name", name, 32)) {
    result = TaskString(connectString);
  } else {
    size_t n = wcslen(connectString);
    result = (wchar_t*)TlkTaskMemAlloc((n + 20) * sizeof(wchar_t));
    if (result != NULL) {
      wcscpy(result, connectString);
      wcscat(result, n == 0 ? L"name=Loopback" : L"; name=Loopback");
    }
  }
  if (result == NULL) return TLK_E_OUTOFMEMORY;
  *newConnectString = result;
  return TLK_S_OK;
}

static TlkResult ConnectObject(Loopback* obj, const wchar_t* connectString) {
  wchar_t value[32];
  size_t i;
  if (connectString == NULL) connectString = L"";
  if (FindKey(connectString, L"fail", value, 32)) {
    unsigned long code = wcstoul(value, NULL, 0);
    return code >= 0x80000000ul ? TLK_RESULT(code) : LOOPBACK_E_CONNECT;
  }
  memset(obj->boardName, 0, sizeof obj->boardName);
  if (!FindKey(connectString, L"name", value, 26)) wcscpy(value, L"Loopback");
  for (i = 0; i < sizeof obj->boardName && value[i] != L'\0'; ++i) {
    obj->boardName[i] = value[i] < 0x80 ? (char)value[i] : '?';
  }
  obj->connected = 1;
  return TLK_S_OK;
}

static uint32_t Address16(const uint8_t* p) { return (uint32_t)(p[0] | (p[1] << 8)); }

/* Answers one legacy request into `response` of `size` bytes. */
static TlkResult Answer(Loopback* obj, uint8_t command, const uint8_t* data, uint16_t length,
                        uint8_t* response, uint16_t size) {
  uint32_t at;
  uint32_t n;
  switch (command) {
    case 0xC0: /* board information: 35 bytes */
    case 0xC8: /* the brief form: its first 6 bytes */
    {
      uint8_t info[35] = {0};
      info[0] = 2;              /* protocol version */
      info[1] = 0x04;           /* little-endian, no sized writes */
      info[2] = 1;              /* bus width */
      info[5] = COMMAND_BUFFER; /* command buffer size */
      memcpy(&info[10], obj->boardName, sizeof obj->boardName);
      n = command == 0xC0 ? 35 : 6;
      if (size < n) return STATUS_INVALID_SIZE;
      memcpy(response, info, n);
      return TLK_S_OK;
    }
    case 0x01: /* read: n, address */
      if (length != 3 || data[0] == 0 || data[0] > COMMAND_BUFFER || size < data[0])
        return STATUS_INVALID_SIZE;
      n = data[0];
      at = Address16(data + 1);
      if (at + n > MEMORY_SIZE) return STATUS_INVALID_BUFFER;
      memcpy(response, obj->memory + at, n);
      return TLK_S_OK;
    case 0x02: /* write: n, address, data */
    case 0x03: /* masked write: n, address, data, mask */
      if (length < 1) return STATUS_INVALID_SIZE;
      n = data[0];
      if (n == 0 || length != 3 + n * (command == 0x03 ? 2u : 1u)) return STATUS_INVALID_SIZE;
      at = Address16(data + 1);
      if (at + n > MEMORY_SIZE) return STATUS_INVALID_BUFFER;
      if (command == 0x02) {
        memcpy(obj->memory + at, data + 3, n);
      } else {
        uint32_t i;
        for (i = 0; i < n; ++i) {
          uint8_t mask = data[3 + n + i];
          obj->memory[at + i] = (uint8_t)((obj->memory[at + i] & ~mask) | (data[3 + i] & mask));
        }
      }
      return TLK_S_OK;
    case 0xD0: /* sized reads: address; 1, 2 or 4 bytes */
    case 0xD1:
    case 0xD2:
      n = command == 0xD0 ? 1 : command == 0xD1 ? 2 : 4;
      if (length != 2 || size < n) return STATUS_INVALID_SIZE;
      at = Address16(data);
      if (at + n > MEMORY_SIZE) return STATUS_INVALID_BUFFER;
      memcpy(response, obj->memory + at, n);
      return TLK_S_OK;
    default:
      return STATUS_INVALID_COMMAND;
  }
}

static TlkResult SendRecvPacketObject(Loopback* obj, uint32_t command, const uint8_t* data,
                                      uint16_t dataLength, uint8_t* response,
                                      uint16_t responseSize) {
  if (!obj->connected) return TLK_E_UNEXPECTED;
  if ((dataLength > 0 && data == NULL) || (responseSize > 0 && response == NULL))
    return TLK_E_POINTER;
  return Answer(obj, (uint8_t)command, data, dataLength, response, responseSize);
}

/* ---- the faces of the plug-in interface ----
 * The legacy and the V4 table share slots 0 to 8; PLUGIN_SLOTS defines them
 * for one face, taking that face's interface type and finding the object
 * from the face's place in it. */

#define PLUGIN_SLOTS(Face, Interface, member)                                                  \
  static Loopback* Face##Object(Interface* self) {                                             \
    return (Loopback*)((char*)self - offsetof(Loopback, member));                              \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##QueryInterface(Interface* self, const TlkGuid* iid,      \
                                                     void** out) {                             \
    return QueryObject(Face##Object(self), iid, out);                                          \
  }                                                                                            \
  static uint32_t TLK_STDCALL Face##AddRef(Interface* self) {                                 \
    return AddRefObject(Face##Object(self));                                                   \
  }                                                                                            \
  static uint32_t TLK_STDCALL Face##Release(Interface* self) {                                \
    return ReleaseObject(Face##Object(self));                                                  \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##Configure(Interface* self, void* parentWindow,           \
                                                const wchar_t* connectString,                  \
                                                wchar_t** newConnectString) {                  \
    (void)self;                                                                                \
    (void)parentWindow; /* no dialog on this platform: the string is completed */              \
    return ConfigureObject(connectString, newConnectString);                                   \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##Connect(Interface* self, const wchar_t* connectString) { \
    return ConnectObject(Face##Object(self), connectString);                                   \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##Disconnect(Interface* self) {                            \
    Face##Object(self)->connected = 0;                                                         \
    return TLK_S_OK;                                                                           \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##SendRecvPacket(Interface* self, uint32_t command,        \
                                                     const uint8_t* data, uint16_t dataLength, \
                                                     uint8_t* response, uint16_t responseSize, \
                                                     int32_t feature) {                        \
    (void)feature;                                                                             \
    return SendRecvPacketObject(Face##Object(self), command, data, dataLength, response,       \
                                responseSize);                                                 \
  }                                                                                            \
  static TlkResult TLK_STDCALL Face##LockFeature(Interface* self, int32_t feature) {          \
    (void)self;                                                                                \
    (void)feature;                                                                             \
    return TLK_S_OK; /* nobody else shares this medium */                                      \
  }

PLUGIN_SLOTS(Legacy, ITlkPlugin, legacy)
PLUGIN_SLOTS(V4, ITlkPluginV4, v4)

static TlkResult TLK_STDCALL V4SendRecvPacketV4(ITlkPluginV4* self, uint32_t command,
                                                const uint8_t* data, uint16_t dataLength,
                                                uint8_t* response, uint16_t responseSize,
                                                uint16_t* received, int32_t feature) {
  (void)command, (void)data, (void)dataLength, (void)response, (void)responseSize, (void)feature;
  if (received == NULL) return TLK_E_POINTER;
  *received = 0;
  if (!V4Object(self)->connected) return TLK_E_UNEXPECTED;
  return STATUS_INVALID_COMMAND; /* a legacy board refuses every V4 request */
}

static const ITlkPluginVtbl kLegacyVtbl = {
    LegacyQueryInterface, LegacyAddRef,         LegacyRelease,
    LegacyConfigure,      LegacyConnect,        LegacyDisconnect,
    LegacySendRecvPacket, LegacyLockFeature,    LegacyLockFeature /* unlocking: the same */,
};

static const ITlkPluginV4Vtbl kV4Vtbl = {
    V4QueryInterface, V4AddRef,      V4Release,     V4Configure,
    V4Connect,        V4Disconnect,  V4SendRecvPacket, V4LockFeature,
    V4LockFeature /* unlocking: the same */, V4SendRecvPacketV4,
};

/* ---- the error-text interface: the same object, another face ---- */

static Loopback* TextObject(ITlkPluginErrorText* self) {
  return (Loopback*)((char*)self - offsetof(Loopback, errorText));
}
static TlkResult TLK_STDCALL TextQueryInterface(ITlkPluginErrorText* self, const TlkGuid* iid,
                                                void** out) {
  return QueryObject(TextObject(self), iid, out);
}
static uint32_t TLK_STDCALL TextAddRef(ITlkPluginErrorText* self) {
  return AddRefObject(TextObject(self));
}
static uint32_t TLK_STDCALL TextRelease(ITlkPluginErrorText* self) {
  return ReleaseObject(TextObject(self));
}

static TlkResult TLK_STDCALL GetErrorText(ITlkPluginErrorText* self, TlkResult code,
                                          wchar_t** text) {
  (void)self;
  if (text == NULL) return TLK_E_POINTER;
  *text = NULL;
  if (code != LOOPBACK_E_CONNECT) return TLK_E_INVALIDARG;
  *text = TaskString(L"Loopback: the connect string asked to fail.\r\n");
  return *text != NULL ? TLK_S_OK : TLK_E_OUTOFMEMORY;
}

static const ITlkPluginErrorTextVtbl kErrorTextVtbl = {TextQueryInterface, TextAddRef,
                                                       TextRelease, GetErrorText};

/* ---- the module's exports ---- */

PLUGIN_EXPORT TlkResult TLK_STDCALL TlkGetClassObject(const TlkGuid* clsid, const TlkGuid* iid,
                                                      void** out) {
  Loopback* obj;
  TlkResult hr;
  if (out == NULL) return TLK_E_POINTER;
  *out = NULL;
  if (clsid == NULL || iid == NULL) return TLK_E_POINTER;
  if (!SameGuid(clsid, &TLK_CLSID_EXAMPLE_LOOPBACK) && !SameGuid(clsid, &kClsidLegacyOnly))
    return TLK_E_CLASS_NOT_AVAILABLE;
  obj = (Loopback*)calloc(1, sizeof *obj);
  if (obj == NULL) return TLK_E_OUTOFMEMORY;
  obj->legacy.lpVtbl = &kLegacyVtbl;
  obj->v4.lpVtbl = &kV4Vtbl;
  obj->errorText.lpVtbl = &kErrorTextVtbl;
  obj->hasV4 = SameGuid(clsid, &TLK_CLSID_EXAMPLE_LOOPBACK);
  atomic_init(&obj->refs, 1);
  PluginModuleObjectMade();
  hr = QueryObject(obj, iid, out); /* a second reference on success */
  ReleaseObject(obj);              /* ours: freed here when the query failed */
  return hr;
}

PLUGIN_EXPORT TlkResult TLK_STDCALL TlkGetPluginRegistration(uint32_t index,
                                                             TlkPluginRegistration* info) {
  static const wchar_t* const kStrings[] = {L"name=Loopback", L"name=Bench; fail=0x80041001", NULL};
  if (info == NULL) return TLK_E_POINTER;
  memset(info, 0, sizeof *info);
  switch (index) {
    case 0:
      info->clsid = TLK_CLSID_EXAMPLE_LOOPBACK;
      info->userTypeName = L"Loopback target (example plug-in)";
      info->progId = L"Tarvelo.Loopback.1";
      info->stdConnStrings = kStrings;
      return TLK_S_OK;
    case 1:
      info->clsid = kClsidLegacyOnly;
      info->userTypeName = L"Loopback target, legacy interface only (example plug-in)";
      info->progId = L"Tarvelo.LoopbackLegacy.1";
      info->stdConnStrings = kStrings;
      return TLK_S_OK;
    default:
      return TLK_S_FALSE;
  }
}
