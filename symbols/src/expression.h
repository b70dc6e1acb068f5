// The expressions on variables: a root name (optionally with its file) and
// the member, index and dereference steps applied to it, in evaluation
// order. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tlksym {

struct Step {
  enum Kind { Member, Arrow, Index, Deref } kind;
  std::string member;  // Member, Arrow
  uint64_t index = 0;  // Index
};

struct Expression {
  std::string file;  // "board_vars.c" of "board_vars.c:scale"; empty when not given
  std::string name;
  std::vector<Step> steps;
};

// Parses `text`: unary `*`, postfix `.member`, `->member`, `[index]`
// (decimal or 0x-hex), parentheses, and `file:name` roots. Throws Failure
// (TLKSYM_E_SYNTAX) with the position of the fault.
Expression ParseExpression(const std::string& text);

// The longest expression accepted.
constexpr size_t kMaxExpression = 255;

}  // namespace tlksym
