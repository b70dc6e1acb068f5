// An owned reference to a plug-in interface: Release is called exactly once,
// when the owner goes out of scope, whatever path a function takes. Works
// with every interface whose function table begins with QueryInterface,
// AddRef and Release; T is the type the pointer was handed out as, whose
// table's function types the calls use. Move-only; used by one thread at a
// time.
#ifndef TLK_PLUGINS_INTERFACE_REF_H
#define TLK_PLUGINS_INTERFACE_REF_H

#include <utility>

#include "tlkcom.h"

namespace tlk::plugins {

template <class U>
class InterfaceRef;
template <class U>
TlkResult AdoptQueried(TlkResult hr, void* raw, InterfaceRef<U>* out);

template <class T>
class InterfaceRef final {
 public:
  InterfaceRef() = default;
  // Takes over one reference of `p` (may be NULL).
  explicit InterfaceRef(T* p) : m_p(p) {}
  InterfaceRef(const InterfaceRef&) = delete;
  InterfaceRef& operator=(const InterfaceRef&) = delete;
  InterfaceRef(InterfaceRef&& other) noexcept : m_p(other.Detach()) {}
  InterfaceRef& operator=(InterfaceRef&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~InterfaceRef() { Reset(nullptr); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  // The out pointer for a call that hands over a reference; releases the
  // reference held so far.
  void** Receive() {
    Reset(nullptr);
    return reinterpret_cast<void**>(&m_p);
  }

  // Gives up ownership without releasing.
  T* Detach() { return std::exchange(m_p, nullptr); }

  void Reset(T* p) {
    T* old = std::exchange(m_p, p);
    if (old != nullptr) old->lpVtbl->Release(old);
  }

  // QueryInterface for `iid` into `out`. A success that hands back no
  // interface is TLK_E_POINTER; on failure `out` is empty.
  template <class U>
  TlkResult Query(const TlkGuid& iid, InterfaceRef<U>* out) const {
    void* raw = nullptr;
    const TlkResult hr = m_p->lpVtbl->QueryInterface(m_p, &iid, &raw);
    return AdoptQueried(hr, raw, out);
  }

 private:
  T* m_p = nullptr;
};

// Takes over the interface that a QueryInterface with result `hr` stored in
// `raw`: a success that hands back no interface is TLK_E_POINTER; on
// failure `out` is empty, whatever the plug-in left in `raw`.
template <class U>
TlkResult AdoptQueried(TlkResult hr, void* raw, InterfaceRef<U>* out) {
  if (TLK_FAILED(hr)) {
    out->Reset(nullptr);
    return hr;
  }
  out->Reset(static_cast<U*>(raw));
  return raw == nullptr ? TLK_E_POINTER : hr;
}

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_INTERFACE_REF_H
