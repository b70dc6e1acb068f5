// The book of owed answers. See late_answers.h.
#include "serial/late_answers.h"

#include <algorithm>

void LateAnswers::Owe(const Owed& owed) {
  m_owed = owed;
  m_isOwed = true;
}

void LateAnswers::NoteLateness(uint32_t sentAtMs, uint32_t nowMs) {
  m_longestLatenessMs = std::max(m_longestLatenessMs, static_cast<uint32_t>(nowMs - sentAtMs));
}

void LateAnswers::Absorbed(uint32_t nowMs) {
  if (!m_isOwed) return;
  NoteLateness(m_owed.sentAtMs, nowMs);
  m_isOwed = false;
}

uint64_t LateAnswers::GiveUpAgeMs(uint32_t budgetMs) const {
  return std::max<uint64_t>(uint64_t{kGiveUpBudgets} * budgetMs, uint64_t{m_longestLatenessMs} + budgetMs);
}

bool LateAnswers::MayGiveUp(uint32_t nowMs, uint32_t quietMs, uint32_t budgetMs) const {
  if (!m_isOwed) return true;
  const uint32_t age = nowMs - m_owed.sentAtMs;
  return quietMs >= budgetMs && age >= GiveUpAgeMs(budgetMs);
}

void LateAnswers::GiveUp() {
  if (!m_isOwed) return;
  m_givenUpSentAtMs = m_owed.sentAtMs;
  m_isOwed = false;
  m_suspect = true;
}

void LateAnswers::GivenUpAnswerSeen(uint32_t nowMs) {
  NoteLateness(m_givenUpSentAtMs, nowMs);
  m_suspect = false;
}
