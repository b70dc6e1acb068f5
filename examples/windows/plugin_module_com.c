/*
 * plugin_module_com.c: a plug-in module as an in-process COM server on
 * Windows. Linked into the module beside its plug-in code, it exports
 *
 *   DllGetClassObject   a class factory for each class that
 *                       TlkGetPluginRegistration() describes; its
 *                       CreateInstance is TlkGetClassObject()
 *   DllCanUnloadNow     S_OK when no object, factory or server lock is left
 *   DllRegisterServer   for each class: HKEY_CLASSES_ROOT\CLSID\{clsid} with
 *                       the user type name, InprocServer32 (this module's
 *                       path, ThreadingModel "Both"), ProgID and
 *                       PrivateData\StdConnStrings; <ProgID>\CLSID; and the
 *                       class filed under TLK_CATID_PLUGIN through the
 *                       component categories manager
 *   DllUnregisterServer removes all of that again
 *
 * and gives the objects the free-threaded marshaler (plugin_module.h).
 * regsvr32 registers a module: regsvr32 /s tlkloopback.dll.
 */
#include <windows.h>

#include <comcat.h>
#include <olectl.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "plugin_module.h"

/* The plug-in's own entry points (loopback_plugin.c and the like). */
TlkResult TLK_STDCALL TlkGetClassObject(const TlkGuid* clsid, const TlkGuid* iid, void** out);
TlkResult TLK_STDCALL TlkGetPluginRegistration(uint32_t index, TlkPluginRegistration* info);

#define SERVER_EXPORT __declspec(dllexport)

static volatile LONG g_objects;
static volatile LONG g_locks;

void PluginModuleObjectMade(void) { InterlockedIncrement(&g_objects); }
void PluginModuleObjectGone(void) { InterlockedDecrement(&g_objects); }

TlkResult PluginModuleQueryMarshaler(void* outer, void** marshaler, const TlkGuid* iid, void** out) {
  IUnknown* inner;
  if (out == NULL) return E_POINTER;
  *out = NULL;
  if (!IsEqualGUID((const GUID*)iid, &IID_IMarshal)) return E_NOINTERFACE;
  inner = (IUnknown*)InterlockedCompareExchangePointer(marshaler, NULL, NULL);
  if (inner == NULL) {
    HRESULT hr = CoCreateFreeThreadedMarshaler((IUnknown*)outer, &inner);
    IUnknown* earlier;
    if (FAILED(hr)) return hr;
    if (inner == NULL) return E_POINTER;
    earlier = (IUnknown*)InterlockedCompareExchangePointer(marshaler, inner, NULL);
    if (earlier != NULL) { /* another thread made one first */
      inner->lpVtbl->Release(inner);
      inner = earlier;
    }
  }
  return inner->lpVtbl->QueryInterface(inner, (const GUID*)iid, out);
}

void PluginModuleReleaseMarshaler(void* marshaler) {
  if (marshaler != NULL) ((IUnknown*)marshaler)->lpVtbl->Release((IUnknown*)marshaler);
}

/* ---- the class factory ---- */

typedef struct Factory {
  IClassFactory face;
  volatile LONG refs;
  TlkGuid clsid;
} Factory;

static HRESULT STDMETHODCALLTYPE FactoryQuery(IClassFactory* self, REFIID iid, void** out) {
  if (out == NULL) return E_POINTER;
  *out = NULL;
  if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IClassFactory)) return E_NOINTERFACE;
  self->lpVtbl->AddRef(self);
  *out = self;
  return S_OK;
}
static ULONG STDMETHODCALLTYPE FactoryAddRef(IClassFactory* self) {
  return (ULONG)InterlockedIncrement(&((Factory*)self)->refs);
}
static ULONG STDMETHODCALLTYPE FactoryRelease(IClassFactory* self) {
  Factory* f = (Factory*)self;
  LONG left = InterlockedDecrement(&f->refs);
  if (left == 0) {
    HeapFree(GetProcessHeap(), 0, f);
    PluginModuleObjectGone();
  }
  return (ULONG)left;
}
static HRESULT STDMETHODCALLTYPE FactoryCreate(IClassFactory* self, IUnknown* outer, REFIID iid, void** out) {
  if (out == NULL) return E_POINTER;
  *out = NULL;
  if (outer != NULL) return CLASS_E_NOAGGREGATION;
  return TlkGetClassObject(&((Factory*)self)->clsid, (const TlkGuid*)iid, out);
}
static HRESULT STDMETHODCALLTYPE FactoryLock(IClassFactory* self, BOOL lock) {
  (void)self;
  if (lock) {
    InterlockedIncrement(&g_locks);
  } else {
    InterlockedDecrement(&g_locks);
  }
  return S_OK;
}
static IClassFactoryVtbl kFactoryVtbl = {FactoryQuery, FactoryAddRef, FactoryRelease, FactoryCreate,
                                         FactoryLock};

/* Whether the module has class `clsid`. */
static int HasClass(const GUID* clsid) {
  uint32_t i;
  for (i = 0;; ++i) {
    TlkPluginRegistration info;
    memset(&info, 0, sizeof info);
    if (TlkGetPluginRegistration(i, &info) != S_OK) return 0;
    if (IsEqualGUID((const GUID*)&info.clsid, clsid)) return 1;
  }
}

SERVER_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  Factory* f;
  HRESULT hr;
  if (out == NULL) return E_POINTER;
  *out = NULL;
  if (!HasClass(clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  f = (Factory*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *f);
  if (f == NULL) return E_OUTOFMEMORY;
  f->face.lpVtbl = &kFactoryVtbl;
  f->refs = 1;
  memcpy(&f->clsid, clsid, sizeof f->clsid);
  PluginModuleObjectMade();
  hr = FactoryQuery(&f->face, iid, out);
  FactoryRelease(&f->face);
  return hr;
}

SERVER_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

/* ---- registration ---- */

static HMODULE ThisModule(void) {
  HMODULE module = NULL;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     (LPCWSTR)(void*)&ThisModule, &module);
  return module;
}

/* Sets value `name` (NULL: the default) of HKEY_CLASSES_ROOT\`key` to `text`. */
static HRESULT SetText(const wchar_t* key, const wchar_t* name, const wchar_t* text) {
  HKEY h;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, NULL);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = RegSetValueExW(h, name, 0, REG_SZ, (const BYTE*)text, (DWORD)((wcslen(text) + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

/* The component categories manager's registration interface; COM entered
 * for the call when the caller has not. */
typedef struct Categories {
  ICatRegister* reg;
  int entered;
} Categories;

static HRESULT OpenCategories(Categories* c) {
  HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
  c->entered = SUCCEEDED(hr);
  c->reg = NULL;
  hr = CoCreateInstance(&CLSID_StdComponentCategoriesMgr, NULL, CLSCTX_INPROC_SERVER, &IID_ICatRegister,
                        (void**)&c->reg);
  if (SUCCEEDED(hr) && c->reg == NULL) hr = E_POINTER;
  return hr;
}

static void CloseCategories(Categories* c) {
  if (c->reg != NULL) c->reg->lpVtbl->Release(c->reg);
  if (c->entered) CoUninitialize();
}

static HRESULT WriteClass(const TlkPluginRegistration* info, const wchar_t* path, ICatRegister* reg) {
  wchar_t clsid[40];
  wchar_t key[512];
  HRESULT hr;
  CATID category;
  uint32_t i;
  StringFromGUID2((const GUID*)&info->clsid, clsid, 40);
  swprintf(key, 512, L"CLSID\\%ls", clsid);
  if (FAILED(hr = SetText(key, NULL, info->userTypeName))) return hr;
  swprintf(key, 512, L"CLSID\\%ls\\InprocServer32", clsid);
  if (FAILED(hr = SetText(key, NULL, path))) return hr;
  if (FAILED(hr = SetText(key, L"ThreadingModel", L"Both"))) return hr;
  if (info->progId != NULL) {
    swprintf(key, 512, L"CLSID\\%ls\\ProgID", clsid);
    if (FAILED(hr = SetText(key, NULL, info->progId))) return hr;
    if (FAILED(hr = SetText(info->progId, NULL, info->userTypeName))) return hr;
    swprintf(key, 512, L"%ls\\CLSID", info->progId);
    if (FAILED(hr = SetText(key, NULL, clsid))) return hr;
  }
  swprintf(key, 512, L"CLSID\\%ls\\PrivateData\\StdConnStrings", clsid);
  for (i = 0; info->stdConnStrings != NULL && info->stdConnStrings[i] != NULL; ++i) {
    wchar_t name[16];
    swprintf(name, 16, L"%u", i);
    if (FAILED(hr = SetText(key, name, info->stdConnStrings[i]))) return hr;
  }
  memcpy(&category, &TLK_CATID_PLUGIN, sizeof category);
  return reg->lpVtbl->RegisterClassImplCategories(reg, (const GUID*)&info->clsid, 1, &category);
}

static HRESULT RemoveClass(const TlkPluginRegistration* info, ICatRegister* reg) {
  wchar_t clsid[40];
  wchar_t key[512];
  CATID category;
  LONG rc;
  StringFromGUID2((const GUID*)&info->clsid, clsid, 40);
  memcpy(&category, &TLK_CATID_PLUGIN, sizeof category);
  reg->lpVtbl->UnRegisterClassImplCategories(reg, (const GUID*)&info->clsid, 1, &category);
  if (info->progId != NULL) RegDeleteTreeW(HKEY_CLASSES_ROOT, info->progId);
  swprintf(key, 512, L"CLSID\\%ls", clsid);
  rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

SERVER_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer(void) {
  wchar_t path[MAX_PATH];
  Categories c;
  CATEGORYINFO about;
  HRESULT hr;
  uint32_t i;
  DWORD n = GetModuleFileNameW(ThisModule(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  hr = OpenCategories(&c);
  if (SUCCEEDED(hr)) {
    memcpy(&about.catid, &TLK_CATID_PLUGIN, sizeof about.catid);
    about.lcid = 0x0409;
    wcscpy(about.szDescription, L"Communication plug-ins");
    hr = c.reg->lpVtbl->RegisterCategories(c.reg, 1, &about);
  }
  for (i = 0; SUCCEEDED(hr); ++i) {
    TlkPluginRegistration info;
    memset(&info, 0, sizeof info);
    if (TlkGetPluginRegistration(i, &info) != S_OK) break;
    hr = WriteClass(&info, path, c.reg);
  }
  CloseCategories(&c);
  return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

SERVER_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer(void) {
  Categories c;
  HRESULT hr = OpenCategories(&c);
  uint32_t i;
  for (i = 0; SUCCEEDED(hr); ++i) {
    TlkPluginRegistration info;
    memset(&info, 0, sizeof info);
    if (TlkGetPluginRegistration(i, &info) != S_OK) break;
    hr = RemoveClass(&info, c.reg);
  }
  CloseCategories(&c);
  return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}
