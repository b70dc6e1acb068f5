// Fuzz harness: the parser of variable expressions of the ELF component
// (`file:name`, `.member`, `->member`, `[index]`, unary `*`, parentheses).
// An expression that parses is written back in its plainest form, which
// must parse to the same steps; a refusal is a syntax failure, and no text
// above the length limit is accepted.
//
// Threads: one input at a time.
#include <string>

#include "expression.h"
#include "fuzz/fuzz_harnesses.h"
#include "symbol_file.h"
#include "tlksym.h"

namespace {

std::string Render(const tlksym::Expression& e) {
  std::string s = e.file.empty() ? e.name : e.file + ":" + e.name;
  bool unary = false;  // s begins with '*' and needs parentheses before a postfix step
  for (const tlksym::Step& step : e.steps) {
    if (step.kind == tlksym::Step::Deref) {
      s = "*" + s;
      unary = true;
      continue;
    }
    if (unary) s = "(" + s + ")";
    unary = false;
    switch (step.kind) {
      case tlksym::Step::Member: s += "." + step.member; break;
      case tlksym::Step::Arrow: s += "->" + step.member; break;
      case tlksym::Step::Index: s += "[" + std::to_string(step.index) + "]"; break;
      case tlksym::Step::Deref: break;
    }
  }
  return s;
}

bool Same(const tlksym::Expression& a, const tlksym::Expression& b) {
  if (a.file != b.file || a.name != b.name || a.steps.size() != b.steps.size()) return false;
  for (size_t i = 0; i < a.steps.size(); ++i) {
    const tlksym::Step& x = a.steps[i];
    const tlksym::Step& y = b.steps[i];
    if (x.kind != y.kind || x.member != y.member || x.index != y.index) return false;
  }
  return true;
}

}  // namespace

int FuzzExpression(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tlksym::Expression parsed;
  try {
    parsed = tlksym::ParseExpression(text);
  } catch (const tlksym::Failure& f) {
    TLK_FUZZ_CHECK(f.code == TLKSYM_E_SYNTAX);
    TLK_FUZZ_CHECK(!f.detail.empty());
    return 0;
  }
  TLK_FUZZ_CHECK(text.size() <= tlksym::kMaxExpression);
  TLK_FUZZ_CHECK(!parsed.name.empty());
  const std::string plain = Render(parsed);
  if (plain.size() > tlksym::kMaxExpression) return 0;  // decimal indexes can be longer than hex ones
  tlksym::Expression again;
  try {
    again = tlksym::ParseExpression(plain);
  } catch (const tlksym::Failure&) {
    TLK_FUZZ_CHECK(!"the plain form of a parsed expression is refused");
  }
  TLK_FUZZ_CHECK(Same(parsed, again));
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzExpression)
#endif
