// The live sessions of the process, by handle, and the calls inside them.
//
// A handle is a number that the table hands out once, never an address: a
// handle used after its close, or one never handed out, finds nothing and
// gets TLK_E_NOT_OPEN, as NULL does, and a session opened later never
// answers to an older handle. (Numbers count up from 1 in a pointer-sized
// word; a 32-bit build comes back to a number only after 2^32 further
// opens, and never to the number of a live session.)
//
// Every exported call on a session is a SessionCall: it finds the session
// and counts itself in, which keeps the session alive until the call leaves.
// Closing withdraws the handle (no call can find it afterwards), marks the
// session closed (a call that waits for the session lock returns
// TLK_E_NOT_OPEN as soon as it gets it, and so does every later call that
// still holds the session), waits until the calls inside have left, and
// destroys the session on the closing thread. A thread that closes a
// session it is itself inside a call on (a plug-in calling back) does not
// wait: the last of those calls to leave destroys it.
//
// Threads: any thread may use any of these. The table's lock is held only
// to find, add or withdraw an entry; no session method runs under it.
#ifndef TLK_API_SESSION_TABLE_H
#define TLK_API_SESSION_TABLE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/thread_annotations.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace tlk {

// One session under its handle, with the count of calls inside it.
class LiveSession final {
 public:
  // Builds the session (CTlkCom) for `handle`; throws std::bad_alloc.
  explicit LiveSession(TlkHandle handle);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  TlkHandle Handle() const { return m_handle; }
  // Calls find the session only once its opening succeeded.
  bool Published() const { return m_published.load(); }
  void Publish() { m_published.store(true); }
  // The session; valid while a call is inside (or before the first close).
  CTlkCom& Session() { return *m_session; }

  void Enter() { m_calls.fetch_add(1); }
  // Destroys the session when it was closed from inside a call and this is
  // the last call to leave; wakes a waiting close otherwise.
  void Leave();
  // Marks the session closed and destroys it once no call is inside (see
  // above). Called once, after the handle was withdrawn.
  void Close();

 private:
  const TlkHandle m_handle;
  std::unique_ptr<CTlkCom> m_session;
  std::atomic<bool> m_published{false};
  std::atomic<uint32_t> m_calls{0};
  std::atomic<bool> m_closing{false};
  // Set when the closing thread was inside a call itself.
  std::atomic<bool> m_lastCallDestroys{false};
  std::mutex m_idleLock;
  std::condition_variable m_idle;
};

// One call inside a live session, for the scope of the object. Calls of one
// thread nest (a plug-in may call the library back); the innermost is found
// first by the session message texts.
class SessionCall final {
 public:
  // The call on `handle`; empty (false) when no live session has it.
  explicit SessionCall(TlkHandle handle);
  // A call on a session not in the table yet (its opening).
  explicit SessionCall(std::shared_ptr<LiveSession> live);
  ~SessionCall();
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;

  explicit operator bool() const { return m_live != nullptr; }
  CTlkCom& Session() { return m_live->Session(); }

  // The session of the calling thread's innermost call on `handle`, NULL
  // when the thread is in no call on it.
  static CTlkCom* OfThisThread(TlkHandle handle);
  // True when the calling thread is inside a call on `live`.
  static bool ThisThreadIsIn(const LiveSession* live);

 private:
  void Push();

  std::shared_ptr<LiveSession> m_live;
  SessionCall* m_outer = nullptr;
};

class SessionTable final {
 public:
  static SessionTable& Instance();

  // Builds a session under a new handle, runs `open` on it inside a call
  // and publishes it when the result is not negative; *out receives the
  // handle then, NULL otherwise (the session is destroyed). `out` NULL:
  // TLK_E_POINTER, nothing built. No exception leaves it.
  TlkResult Open(TlkHandle* out, const std::function<TlkResult(CTlkCom&)>& open) noexcept;
  // Withdraws `handle` and closes its session (LiveSession::Close); nothing
  // for a handle that is not live.
  void Close(TlkHandle handle);

 private:
  friend class SessionCall;
  SessionTable() = default;

  // The published session of `handle` with a call entered, or NULL.
  std::shared_ptr<LiveSession> Enter(TlkHandle handle) TLK_EXCLUDES(m_lock);
  // A new entry under a number no other entry has (opening or open).
  std::shared_ptr<LiveSession> Add() TLK_EXCLUDES(m_lock);
  // Takes the entry of `handle` out of the table; NULL when there is none.
  std::shared_ptr<LiveSession> Withdraw(TlkHandle handle, bool published) TLK_EXCLUDES(m_lock);

  platform::Mutex m_lock;
  // Empty while the session of a number just taken is being built.
  std::unordered_map<uintptr_t, std::shared_ptr<LiveSession>> m_live TLK_GUARDED_BY(m_lock);
  uintptr_t m_last TLK_GUARDED_BY(m_lock) = 0;
};

// The session message function (resources/message_text.h): the transport's
// text of a code for the session of `handle`, 0 when it is not live.
uint32_t SessionTransportText(TlkHandle handle, uint32_t code, char* buffer, uint32_t size);

}  // namespace tlk

#endif  // TLK_API_SESSION_TABLE_H
