// The table of live sessions and the calls inside them (session_table.h).
#include "api/session_table.h"

#include <new>
#include <utility>

namespace tlk {

namespace {

using Lock = platform::ScopedLock<platform::Mutex>;

// The calling thread's innermost call.
SessionCall*& Innermost() {
  thread_local SessionCall* innermost = nullptr;
  return innermost;
}

uintptr_t Key(TlkHandle handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

// ---- LiveSession ------------------------------------------------------------

LiveSession::LiveSession(TlkHandle handle) : m_handle(handle), m_session(new CTlkCom(handle)) {}

void LiveSession::Leave() {
  if (m_calls.fetch_sub(1) != 1 || !m_closing.load()) return;
  if (m_lastCallDestroys.load()) {
    m_session.reset();
    return;
  }
  // Taken so that the wake-up cannot fall between the closing thread's look
  // at the count and its wait.
  std::lock_guard<std::mutex> hold(m_idleLock);
  m_idle.notify_all();
}

void LiveSession::Close() {
  m_session->Core().MarkClosed();
  if (SessionCall::ThisThreadIsIn(this)) {
    // This thread's own call is inside: waiting would never end. Its call
    // (or another thread's, whichever leaves last) destroys the session.
    m_lastCallDestroys.store(true);
    m_closing.store(true);
    return;
  }
  m_closing.store(true);
  {
    std::unique_lock<std::mutex> hold(m_idleLock);
    m_idle.wait(hold, [this] { return m_calls.load() == 0; });
  }
  m_session.reset();
}

// ---- SessionCall ------------------------------------------------------------

SessionCall::SessionCall(TlkHandle handle) : m_live(SessionTable::Instance().Enter(handle)) {
  Push();  // also when empty: every call object leaves the list as it found it
}

SessionCall::SessionCall(std::shared_ptr<LiveSession> live) : m_live(std::move(live)) {
  m_live->Enter();
  Push();
}

void SessionCall::Push() {
  SessionCall*& innermost = Innermost();
  m_outer = innermost;
  innermost = this;
}

SessionCall::~SessionCall() {
  Innermost() = m_outer;
  if (m_live != nullptr) m_live->Leave();
}

CTlkCom* SessionCall::OfThisThread(TlkHandle handle) {
  for (SessionCall* call = Innermost(); call != nullptr; call = call->m_outer) {
    if (call->m_live != nullptr && call->m_live->Handle() == handle) return &call->m_live->Session();
  }
  return nullptr;
}

bool SessionCall::ThisThreadIsIn(const LiveSession* live) {
  for (SessionCall* call = Innermost(); call != nullptr; call = call->m_outer) {
    if (call->m_live.get() == live) return true;
  }
  return false;
}

// ---- SessionTable -----------------------------------------------------------

SessionTable& SessionTable::Instance() {
  // Never destroyed: a session closed from a static destructor still finds it.
  static SessionTable* const table = new SessionTable();
  return *table;
}

std::shared_ptr<LiveSession> SessionTable::Enter(TlkHandle handle) {
  Lock hold(m_lock);
  const auto it = m_live.find(Key(handle));
  if (it == m_live.end() || it->second == nullptr || !it->second->Published()) return nullptr;
  // Counted in under the table's lock: once a close has withdrawn the
  // handle, every call that found it is counted.
  it->second->Enter();
  return it->second;
}

std::shared_ptr<LiveSession> SessionTable::Add() {
  uintptr_t key = 0;
  {
    // The number is taken (an empty entry) before the session is built,
    // which happens outside the lock.
    Lock hold(m_lock);
    key = m_last;
    do {
      ++key;
    } while (key == 0 || m_live.count(key) != 0);
    m_last = key;
    m_live.emplace(key, nullptr);
  }
  std::shared_ptr<LiveSession> live;
  try {
    live = std::make_shared<LiveSession>(reinterpret_cast<TlkHandle>(key));
  } catch (...) {
    Lock hold(m_lock);
    m_live.erase(key);
    throw;
  }
  Lock hold(m_lock);
  m_live[key] = live;
  return live;
}

std::shared_ptr<LiveSession> SessionTable::Withdraw(TlkHandle handle, bool published) {
  Lock hold(m_lock);
  const auto it = m_live.find(Key(handle));
  if (it == m_live.end() || it->second == nullptr || it->second->Published() != published) {
    return nullptr;
  }
  std::shared_ptr<LiveSession> live = std::move(it->second);
  m_live.erase(it);
  return live;
}

TlkResult SessionTable::Open(TlkHandle* out, const std::function<TlkResult(CTlkCom&)>& open) noexcept {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  std::shared_ptr<LiveSession> live;
  try {
    live = Add();
  } catch (const std::bad_alloc&) {
    return TLK_E_OUTOFMEMORY;
  } catch (...) {
    return TLK_E_UNEXPECTED;
  }
  TlkResult result = TLK_E_UNEXPECTED;
  try {
    SessionCall call(live);
    result = open(call.Session());
  } catch (const std::bad_alloc&) {
    result = TLK_E_OUTOFMEMORY;
  } catch (...) {
    result = TLK_E_UNEXPECTED;
  }
  if (result < 0) {
    // Nobody else has the handle: the session goes at once.
    Withdraw(live->Handle(), false);
    live->Close();
    return result;
  }
  live->Publish();
  *out = live->Handle();
  return result;
}

void SessionTable::Close(TlkHandle handle) {
  std::shared_ptr<LiveSession> live = Withdraw(handle, true);
  if (live != nullptr) live->Close();
}

uint32_t SessionTransportText(TlkHandle handle, uint32_t code, char* buffer, uint32_t size) {
  // The records of a call (and of an opening) ask for their session's texts
  // from inside the call; a caller's own record or TlkGetErrorMessage2 comes
  // from outside and enters the session for the lookup.
  if (CTlkCom* mine = SessionCall::OfThisThread(handle)) return mine->TransportText(code, buffer, size);
  SessionCall call(handle);
  if (!call) return 0;
  return call.Session().TransportText(code, buffer, size);
}

}  // namespace tlk
