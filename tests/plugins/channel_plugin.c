/*
 * channel_plugin.c: a test plug-in for the plug-in channel. It counts
 * references, connections and disconnections, records what each exchange
 * received (including whether a pointer was NULL), and answers as the test
 * asks: with a V4 interface or without, a V4 received length beyond the
 * buffer, a legacy answer led by a length byte, a Connect failure with its
 * own text. It counts what a V4 object is asked through its legacy
 * interface. Counters are atomic: the tests call it from several threads.
 *
 * Class {6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E6F} has the V4 interface; class
 * {6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E70} only the legacy one.
 */
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "plugin_module.h"
#include "tlkcom.h"

/* Keeps these functions visible to a loader that looks them up by name, even when the library is
   built with hidden symbols by default. */
#define EXPORT __attribute__((visibility("default")))

static const TlkGuid kClsidV4 = {
    0x6F1C2E47, 0x8A3B, 0x4C5D, {0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
/* Differs from kClsidV4 only in its last byte, so a comparison has to cover the whole id to tell
   the classes apart. */
static const TlkGuid kClsidLegacy = {
    0x6F1C2E47, 0x8A3B, 0x4C5D, {0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x70}};

#define CHANNEL_E_CONNECT TLK_RESULT(0x80042001)

/* The modes exclude each other and are not flags to combine. The current one is global, so a
   change affects objects that already exist. */
enum {
  MODE_NORMAL = 0,          /* echo: the request bytes are the answer */
  MODE_V4_OVERLONG = 1,     /* V4: reports received = size + 100 */
  MODE_LENGTH_BYTE = 2,     /* legacy: status 0x40, length byte 200 */
  MODE_CONNECT_FAIL = 3,    /* Connect fails with CHANNEL_E_CONNECT */
  MODE_NO_ERROR_TEXT = 4,   /* no error-text interface */
  MODE_CREATE_NULL = 5      /* TlkGetClassObject succeeds without an object */
};

static atomic_int g_mode;
static atomic_long g_live;
static atomic_long g_connects;
static atomic_long g_disconnects;
static atomic_long g_exchanges;
static atomic_int g_sawNull;
static atomic_uint g_lastCommand;
static atomic_int g_lastFeature;
static atomic_long g_legacyFaceCalls;

EXPORT void channel_plugin_set_mode(int mode) { atomic_store(&g_mode, mode); }
EXPORT long channel_plugin_live_references(void) { return atomic_load(&g_live); }
EXPORT long channel_plugin_connects(void) { return atomic_load(&g_connects); }
EXPORT long channel_plugin_disconnects(void) { return atomic_load(&g_disconnects); }
EXPORT long channel_plugin_exchanges(void) { return atomic_load(&g_exchanges); }
EXPORT int channel_plugin_saw_null(void) { return atomic_load(&g_sawNull); }
EXPORT unsigned channel_plugin_last_command(void) { return atomic_load(&g_lastCommand); }
EXPORT int channel_plugin_last_feature(void) { return atomic_load(&g_lastFeature); }
EXPORT long channel_plugin_legacy_face_calls(void) { return atomic_load(&g_legacyFaceCalls); }
EXPORT void channel_plugin_reset(void) {
  atomic_store(&g_connects, 0);
  atomic_store(&g_disconnects, 0);
  atomic_store(&g_exchanges, 0);
  atomic_store(&g_sawNull, 0);
  atomic_store(&g_legacyFaceCalls, 0);
}

/* One object, three faces: each interface it hands out has a table whose
 * functions take exactly that interface's type. */
typedef struct Channel {
  ITlkPlugin legacy; /* IUnknown and the legacy interface */
  ITlkPluginV4 v4;
  ITlkPluginErrorText errorText;
  atomic_long refs;
  void* marshaler; /* the module's (plugin_module.h) */
  int hasV4;
} Channel;

static int Same(const TlkGuid* a, const TlkGuid* b) { return memcmp(a, b, sizeof *a) == 0; }

static uint32_t AddRef(Channel* c) {
  atomic_fetch_add(&g_live, 1);
  return (uint32_t)(atomic_fetch_add(&c->refs, 1) + 1);
}

static uint32_t Release(Channel* c) {
  long left = atomic_fetch_sub(&c->refs, 1) - 1;
  atomic_fetch_sub(&g_live, 1);
  if (left == 0) {
    PluginModuleReleaseMarshaler(c->marshaler);
    free(c);
    PluginModuleObjectGone();
  }
  return (uint32_t)left;
}

static TlkResult QueryInterface(Channel* c, const TlkGuid* iid, void** out) {
  *out = NULL;
  if (Same(iid, &TLK_IID_UNKNOWN) || Same(iid, &TLK_IID_PLUGIN)) {
    *out = &c->legacy;
  } else if (c->hasV4 && Same(iid, &TLK_IID_PLUGIN_V4)) {
    *out = &c->v4;
  } else if (Same(iid, &TLK_IID_PLUGIN_ERROR_TEXT) && atomic_load(&g_mode) != MODE_NO_ERROR_TEXT) {
    *out = &c->errorText;
  } else {
    return PluginModuleQueryMarshaler(&c->legacy, &c->marshaler, iid, out);
  }
  AddRef(c);
  return TLK_S_OK;
}

static TlkResult Connect(void) {
  if (atomic_load(&g_mode) == MODE_CONNECT_FAIL) return CHANNEL_E_CONNECT;
  atomic_fetch_add(&g_connects, 1);
  return TLK_S_OK;
}

/* Runs before the callers check their pointers, so a refused exchange with a null pointer is still
   counted and recorded. */
static void Note(uint32_t command, const uint8_t* data, const uint8_t* response, int32_t feature) {
  atomic_fetch_add(&g_exchanges, 1);
  atomic_store(&g_lastCommand, command);
  atomic_store(&g_lastFeature, feature);
  if (data == NULL || response == NULL) atomic_store(&g_sawNull, 1);
}

static TlkResult SendRecvPacket(uint32_t command, const uint8_t* data, uint16_t length,
                                uint8_t* response, uint16_t size, int32_t feature) {
  Note(command, data, response, feature);
  if (data == NULL || response == NULL) return TLK_E_POINTER;
  if (atomic_load(&g_mode) == MODE_LENGTH_BYTE) {
    if (size > 0) response[0] = 200;
    return 0x40;
  }
  memset(response, 0xEE, size);
  memcpy(response, data, length < size ? length : size);
  return TLK_S_OK;
}

/* Slots 0 to 8 of one face. A V4 object's legacy face counts what it is
 * asked beyond IUnknown: a V4 session keeps to the V4 face. */
#define PLUGIN_SLOTS(Face, Interface, member, counts)                                           \
  static Channel* Face##Of(Interface* self) {                                                   \
    return (Channel*)((char*)self - offsetof(Channel, member));                                 \
  }                                                                                             \
  static void Face##Count(Interface* self) {                                                    \
    if ((counts) && Face##Of(self)->hasV4) atomic_fetch_add(&g_legacyFaceCalls, 1);             \
  }                                                                                             \
  static TlkResult TLK_STDCALL Face##QueryInterface(Interface* self, const TlkGuid* iid,       \
                                                     void** out) {                              \
    return QueryInterface(Face##Of(self), iid, out);                                            \
  }                                                                                             \
  static uint32_t TLK_STDCALL Face##AddRef(Interface* self) { return AddRef(Face##Of(self)); } \
  static uint32_t TLK_STDCALL Face##Release(Interface* self) { return Release(Face##Of(self)); } \
  static TlkResult TLK_STDCALL Face##Configure(Interface* self, void* w, const wchar_t* s,     \
                                                wchar_t** n) {                                  \
    (void)w; (void)s;                                                                           \
    Face##Count(self);                                                                          \
    *n = NULL;                                                                                  \
    return TLK_E_NOTIMPL;                                                                       \
  }                                                                                             \
  static TlkResult TLK_STDCALL Face##Connect(Interface* self, const wchar_t* part) {           \
    (void)part;                                                                                 \
    Face##Count(self);                                                                          \
    return Connect();                                                                           \
  }                                                                                             \
  static TlkResult TLK_STDCALL Face##Disconnect(Interface* self) {                             \
    Face##Count(self);                                                                          \
    atomic_fetch_add(&g_disconnects, 1);                                                        \
    return TLK_S_OK;                                                                            \
  }                                                                                             \
  static TlkResult TLK_STDCALL Face##SendRecvPacket(Interface* self, uint32_t command,         \
                                                     const uint8_t* data, uint16_t length,      \
                                                     uint8_t* response, uint16_t size,          \
                                                     int32_t feature) {                         \
    Face##Count(self);                                                                          \
    return SendRecvPacket(command, data, length, response, size, feature);                      \
  }                                                                                             \
  static TlkResult TLK_STDCALL Face##Lock(Interface* self, int32_t feature) {                  \
    Face##Count(self);                                                                          \
    return feature == 7 ? TLK_E_FEATURE_LOCKED : TLK_S_OK;                                      \
  }

PLUGIN_SLOTS(Legacy, ITlkPlugin, legacy, 1)
PLUGIN_SLOTS(V4, ITlkPluginV4, v4, 0)

static TlkResult TLK_STDCALL V4SendRecvPacketV4(ITlkPluginV4* self, uint32_t command,
                                                const uint8_t* data, uint16_t length,
                                                uint8_t* response, uint16_t size,
                                                uint16_t* received, int32_t feature) {
  uint16_t n = length < size ? length : size;
  (void)self;
  Note(command, data, response, feature);
  if (data == NULL || response == NULL || received == NULL) return TLK_E_POINTER;
  memcpy(response, data, n);
  *received = atomic_load(&g_mode) == MODE_V4_OVERLONG ? (uint16_t)(size + 100) : n;
  return TLK_S_OK;
}

static const ITlkPluginVtbl kLegacyVtbl = {
    LegacyQueryInterface, LegacyAddRef,     LegacyRelease,        LegacyConfigure, LegacyConnect,
    LegacyDisconnect,     LegacySendRecvPacket, LegacyLock,       LegacyLock};
static const ITlkPluginV4Vtbl kV4Vtbl = {V4QueryInterface, V4AddRef,      V4Release,
                                         V4Configure,      V4Connect,     V4Disconnect,
                                         V4SendRecvPacket, V4Lock,        V4Lock,
                                         V4SendRecvPacketV4};

static Channel* TextOf(ITlkPluginErrorText* self) {
  return (Channel*)((char*)self - offsetof(Channel, errorText));
}
static TlkResult TLK_STDCALL TextQuery(ITlkPluginErrorText* self, const TlkGuid* iid, void** out) {
  return QueryInterface(TextOf(self), iid, out);
}
static uint32_t TLK_STDCALL TextAddRef(ITlkPluginErrorText* self) { return AddRef(TextOf(self)); }
static uint32_t TLK_STDCALL TextRelease(ITlkPluginErrorText* self) { return Release(TextOf(self)); }
static TlkResult TLK_STDCALL GetErrorText(ITlkPluginErrorText* self, TlkResult code, wchar_t** text) {
  static const wchar_t kText[] = L"The channel test plug-in refused to connect.";
  (void)self;
  *text = NULL;
  if (code != CHANNEL_E_CONNECT) return TLK_E_INVALIDARG;
  *text = (wchar_t*)TlkTaskMemAlloc(sizeof kText);
  if (*text == NULL) return TLK_E_OUTOFMEMORY;
  memcpy(*text, kText, sizeof kText);
  return TLK_S_OK;
}
static const ITlkPluginErrorTextVtbl kTextVtbl = {TextQuery, TextAddRef, TextRelease, GetErrorText};

EXPORT TlkResult TLK_STDCALL TlkGetClassObject(const TlkGuid* clsid, const TlkGuid* iid, void** out) {
  Channel* c;
  TlkResult hr;
  *out = NULL;
  if (!Same(clsid, &kClsidV4) && !Same(clsid, &kClsidLegacy)) return TLK_E_CLASS_NOT_AVAILABLE;
  if (atomic_load(&g_mode) == MODE_CREATE_NULL) return TLK_S_OK;
  c = (Channel*)calloc(1, sizeof *c);
  if (c == NULL) return TLK_E_OUTOFMEMORY;
  c->legacy.lpVtbl = &kLegacyVtbl;
  c->v4.lpVtbl = &kV4Vtbl;
  c->errorText.lpVtbl = &kTextVtbl;
  c->hasV4 = Same(clsid, &kClsidV4);
  atomic_store(&c->refs, 1);
  atomic_fetch_add(&g_live, 1);
  PluginModuleObjectMade();
  hr = QueryInterface(c, iid, out);
  Release(c);
  return hr;
}

/* A caller counts the index up from 0 until S_FALSE, which leaves `info` untouched. The strings
   are literals, so the caller must not free them. */
EXPORT TlkResult TLK_STDCALL TlkGetPluginRegistration(uint32_t index, TlkPluginRegistration* info) {
  if (index == 0) {
    info->clsid = kClsidV4;
    info->userTypeName = L"Channel test (V4)";
    info->progId = L"Tlk.ChannelTest.1";
    info->stdConnStrings = NULL;
    return TLK_S_OK;
  }
  if (index == 1) {
    info->clsid = kClsidLegacy;
    info->userTypeName = L"Channel test (legacy)";
    info->progId = NULL;
    info->stdConnStrings = NULL;
    return TLK_S_OK;
  }
  return TLK_S_FALSE;
}
