// LateAnswers: the book a serial line keeps of answers it is still owed.
//
// The protocol carries no request numbers: an answer is known only by the
// order in which it arrives. A request whose answer did not come within its
// budget is owed an answer until one arrives (it is then absorbed, never
// taken for the answer to a later request) or until it is given up. The
// line sends no new request while it is owed one, so at most one answer is
// owed at a time and answers keep the order of their requests.
//
// Giving up. An owed answer is given up only once the line has been quiet
// for one answer budget and the request is older than its give-up age: the
// longest lateness seen on this line plus one budget, and never less than
// kGiveUpBudgets budgets (an answer of a target that has not been seen late
// yet may still be that late). Once given up, the first answer after it is
// suspect: if more bytes follow it within one budget, it may have been the
// given-up answer and is not handed out.
//
// Pure bookkeeping: no I/O and no clock of its own; times are the caller's
// millisecond ticks (wrapping 32-bit counters, compared by difference).
// Threads: none; the line's owner uses it under its lock.
#ifndef TLK_SERIAL_LATE_ANSWERS_H
#define TLK_SERIAL_LATE_ANSWERS_H

#include <cstdint>

class LateAnswers {
 public:
  // An owed answer is not given up before the request is this many answer
  // budgets old.
  static constexpr uint32_t kGiveUpBudgets = 12;

  // The request that did not get its answer in time.
  struct Owed {
    uint32_t sentAtMs = 0;
    uint8_t framing = 0;        // the framing its answer comes in
    uint16_t responseSize = 0;  // the response size it was asked with
  };

  bool IsOwed() const { return m_isOwed; }
  const Owed& Oldest() const { return m_owed; }

  // The request sent at `owed.sentAtMs` got no answer in time.
  void Owe(const Owed& owed);

  // The owed answer arrived at `nowMs` (whole or damaged): it counts as
  // absorbed, and its lateness is remembered.
  void Absorbed(uint32_t nowMs);

  // Whether the owed answer may be given up at `nowMs`, the line having
  // been quiet for `quietMs`, with answer budget `budgetMs`.
  bool MayGiveUp(uint32_t nowMs, uint32_t quietMs, uint32_t budgetMs) const;

  // The age at which an owed answer may be given up, for answer budget
  // `budgetMs`.
  uint64_t GiveUpAgeMs(uint32_t budgetMs) const;

  // Gives the owed answer up: the next answer received is suspect.
  void GiveUp();
  // Stops waiting for the owed answer without suspecting the next one (it
  // could not pass for it).
  void Forget() { m_isOwed = false; }

  // Whether an answer was given up since the last answer that was taken.
  bool Suspect() const { return m_suspect; }
  // The first answer after a give-up was judged: the line is trusted again.
  void ClearSuspect() { m_suspect = false; }
  // A surplus answer followed the first answer after a give-up, at `nowMs`:
  // the given-up answer was late, not lost, and its lateness is remembered.
  void GivenUpAnswerSeen(uint32_t nowMs);

  // The longest time between a request and its late answer seen so far.
  uint32_t LongestLatenessMs() const { return m_longestLatenessMs; }

  // Forgets everything (a port closed or reopened).
  void Reset() { *this = LateAnswers(); }

 private:
  void NoteLateness(uint32_t sentAtMs, uint32_t nowMs);

  Owed m_owed;
  bool m_isOwed = false;
  bool m_suspect = false;
  uint32_t m_givenUpSentAtMs = 0;
  uint32_t m_longestLatenessMs = 0;
};

#endif  // TLK_SERIAL_LATE_ANSWERS_H
