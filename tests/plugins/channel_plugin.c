/*
 * channel_plugin.c: a test plug-in for the plug-in channel. It counts
 * references, connections and disconnections, records what each exchange
 * received (including whether a pointer was NULL), and answers as the test
 * asks: with a V4 interface or without, a V4 received length beyond the
 * buffer, a legacy answer led by a length byte, a Connect failure with its
 * own text. Counters are atomic: the tests call it from several threads.
 *
 * Class {6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E6F} has the V4 interface; class
 * {6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E70} only the legacy one.
 */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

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
/* Counts references over all objects, not objects; it is back at 0 once every reference has been
   released. */
static atomic_long g_live;
static atomic_long g_connects;
static atomic_long g_disconnects;
static atomic_long g_exchanges;
static atomic_int g_sawNull;
/* The last command and feature are stored one after the other, so they surely belong to the same
   exchange only while a single thread is calling. */
static atomic_uint g_lastCommand;
static atomic_int g_lastFeature;

EXPORT void channel_plugin_set_mode(int mode) { atomic_store(&g_mode, mode); }
EXPORT long channel_plugin_live_references(void) { return atomic_load(&g_live); }
EXPORT long channel_plugin_connects(void) { return atomic_load(&g_connects); }
EXPORT long channel_plugin_disconnects(void) { return atomic_load(&g_disconnects); }
EXPORT long channel_plugin_exchanges(void) { return atomic_load(&g_exchanges); }
EXPORT int channel_plugin_saw_null(void) { return atomic_load(&g_sawNull); }
EXPORT unsigned channel_plugin_last_command(void) { return atomic_load(&g_lastCommand); }
EXPORT int channel_plugin_last_feature(void) { return atomic_load(&g_lastFeature); }
/* Leaves the mode, the last command and feature, and the live references alone. Zeroing the latter
   while objects exist would drive the count below zero on their release. */
EXPORT void channel_plugin_reset(void) {
  atomic_store(&g_connects, 0);
  atomic_store(&g_disconnects, 0);
  atomic_store(&g_exchanges, 0);
  atomic_store(&g_sawNull, 0);
}

/* One object with two interfaces and a single reference count. `plugin` has to stay the first
   member, because Of() casts its address straight to the Channel. */
typedef struct Channel {
  ITlkPluginV4 plugin;
  ITlkPluginErrorText errorText;
  atomic_long refs;
  int hasV4;
} Channel;

static int Same(const TlkGuid* a, const TlkGuid* b) { return memcmp(a, b, sizeof *a) == 0; }
static Channel* Of(ITlkPluginV4* self) { return (Channel*)self; }

static uint32_t TLK_STDCALL AddRef(ITlkPluginV4* self) {
  atomic_fetch_add(&g_live, 1);
  return (uint32_t)(atomic_fetch_add(&Of(self)->refs, 1) + 1);
}

/* The subtraction returns the old count, so exactly one caller gets 0 and frees the object. The
   result comes from the local copy, as the object may be gone by then. */
static uint32_t TLK_STDCALL Release(ITlkPluginV4* self) {
  Channel* c = Of(self);
  long left = atomic_fetch_sub(&c->refs, 1) - 1;
  atomic_fetch_sub(&g_live, 1);
  if (left == 0) free(c);
  return (uint32_t)left;
}

static TlkResult TLK_STDCALL QueryInterface(ITlkPluginV4* self, const TlkGuid* iid, void** out) {
  Channel* c = Of(self);
  *out = NULL;
  /* An object of the legacy class refuses the V4 interface here, although both classes share one
     function table. */
  if (Same(iid, &TLK_IID_UNKNOWN) || Same(iid, &TLK_IID_PLUGIN) ||
      (c->hasV4 && Same(iid, &TLK_IID_PLUGIN_V4))) {
    *out = &c->plugin;
  } else if (Same(iid, &TLK_IID_PLUGIN_ERROR_TEXT) && atomic_load(&g_mode) != MODE_NO_ERROR_TEXT) {
    *out = &c->errorText;
  } else {
    return TLK_E_NOINTERFACE;
  }
  /* Both interfaces use the same count, so one AddRef is right whichever pointer was handed out.
     The refusal above returns before it, with a null result. */
  AddRef(self);
  return TLK_S_OK;
}

static TlkResult TLK_STDCALL Configure(ITlkPluginV4* self, void* w, const wchar_t* s, wchar_t** n) {
  (void)self; (void)w; (void)s;
  *n = NULL;
  return TLK_E_NOTIMPL;
}

static TlkResult TLK_STDCALL Connect(ITlkPluginV4* self, const wchar_t* part) {
  (void)self; (void)part;
  /* Tested before the counter, so g_connects holds successful connections only. */
  if (atomic_load(&g_mode) == MODE_CONNECT_FAIL) return CHANNEL_E_CONNECT;
  atomic_fetch_add(&g_connects, 1);
  return TLK_S_OK;
}

static TlkResult TLK_STDCALL Disconnect(ITlkPluginV4* self) {
  (void)self;
  atomic_fetch_add(&g_disconnects, 1);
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

static TlkResult TLK_STDCALL SendRecvPacket(ITlkPluginV4* self, uint32_t command,
                                            const uint8_t* data, uint16_t length,
                                            uint8_t* response, uint16_t size, int32_t feature) {
  (void)self;
  Note(command, data, response, feature);
  if (data == NULL || response == NULL) return TLK_E_POINTER;
  if (atomic_load(&g_mode) == MODE_LENGTH_BYTE) {
    /* The length byte claims 200 bytes whatever the buffer size, and nothing after it is written;
       a zero-size buffer is left alone. */
    if (size > 0) response[0] = 200;
    return 0x40;
  }
  /* The filler marks what the echo did not reach: 3 request bytes in a buffer of 5 give those 3,
     then EE EE. This form has no received count to tell them apart. */
  memset(response, 0xEE, size);
  memcpy(response, data, length < size ? length : size);
  return TLK_S_OK;
}

static TlkResult TLK_STDCALL SendRecvPacketV4(ITlkPluginV4* self, uint32_t command,
                                              const uint8_t* data, uint16_t length,
                                              uint8_t* response, uint16_t size,
                                              uint16_t* received, int32_t feature) {
  uint16_t n = length < size ? length : size;
  (void)self;
  Note(command, data, response, feature);
  if (data == NULL || response == NULL || received == NULL) return TLK_E_POINTER;
  /* The copy stays within the buffer in every mode; the overlong mode changes only the reported
     count. With a size of 16 it copies at most 16 bytes and reports 116. */
  memcpy(response, data, n);
  *received = atomic_load(&g_mode) == MODE_V4_OVERLONG ? (uint16_t)(size + 100) : n;
  return TLK_S_OK;
}

/* Fills two slots of the table, so both operations refuse feature 7 and accept any other. */
static TlkResult TLK_STDCALL Lock(ITlkPluginV4* self, int32_t feature) {
  (void)self;
  return feature == 7 ? TLK_E_FEATURE_LOCKED : TLK_S_OK;
}

/* The entries are matched by position, so they must keep the order of the members in
   ITlkPluginV4Vtbl. */
static const ITlkPluginV4Vtbl kVtbl = {QueryInterface, AddRef, Release, Configure, Connect,
                                       Disconnect, SendRecvPacket, Lock, Lock, SendRecvPacketV4};

/* errorText lies inside the Channel, so subtracting its offset leads back to the start of the
   object; a plain cast as in Of() would be wrong here. */
static Channel* FromText(ITlkPluginErrorText* self) {
  return (Channel*)((char*)self - offsetof(Channel, errorText));
}
/* Forwarding to the main interface lets a caller get from the error text back to the plug-in, and
   keeps both on one reference count. */
static TlkResult TLK_STDCALL TextQuery(ITlkPluginErrorText* self, const TlkGuid* iid, void** out) {
  return QueryInterface(&FromText(self)->plugin, iid, out);
}
static uint32_t TLK_STDCALL TextAddRef(ITlkPluginErrorText* self) { return AddRef(&FromText(self)->plugin); }
static uint32_t TLK_STDCALL TextRelease(ITlkPluginErrorText* self) { return Release(&FromText(self)->plugin); }
static TlkResult TLK_STDCALL GetErrorText(ITlkPluginErrorText* self, TlkResult code, wchar_t** text) {
  static const wchar_t kText[] = L"The channel test plug-in refused to connect.";
  (void)self;
  *text = NULL;
  /* Only the code that Connect itself returns has a text; for any other the caller gets a null
     pointer and nothing to free. */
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
  /* An unknown class has been refused by now, so this mode yields success with a null object only
     for the two known classes. */
  if (atomic_load(&g_mode) == MODE_CREATE_NULL) return TLK_S_OK;
  c = (Channel*)calloc(1, sizeof *c);
  if (c == NULL) return TLK_E_OUTOFMEMORY;
  c->plugin.lpVtbl = &kVtbl;
  c->errorText.lpVtbl = &kTextVtbl;
  c->hasV4 = Same(clsid, &kClsidV4);
  /* The first reference belongs to this function. On success QueryInterface raises it to 2 and
     Release leaves the caller's 1; if the interface is refused, Release drops it to 0 and frees
     the object. */
  atomic_store(&c->refs, 1);
  atomic_fetch_add(&g_live, 1);
  hr = QueryInterface(&c->plugin, iid, out);
  Release(&c->plugin);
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
