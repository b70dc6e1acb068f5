// A recursive-descent parser of the expression grammar:
//   unary   := '*' unary | postfix
//   postfix := primary { '.' ident | '->' ident | '[' number ']' }
//   primary := '(' unary ')' | [file ':'] ident
#include "expression.h"

#include <cctype>

#include "symbol_file.h"
#include "tlksym.h"

namespace tlksym {

namespace {

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// A '-' also begins "->", so a run of these characters counts as a file name only when Primary
// finds a ':' after it.
bool FileChar(char c) { return IdentChar(c) || c == '.' || c == '/' || c == '-' || c == '+'; }

class Parser {
 public:
  explicit Parser(const std::string& text) : m_text(text) {}

  Expression Run() {
    Unary();
    Skip();
    if (m_pos != m_text.size()) Error("unexpected '" + std::string(1, m_text[m_pos]) + "'");
    return std::move(m_out);
  }

 private:
  [[noreturn]] void Error(const std::string& what) {
    // m_pos counts from 0, the reported position from 1.
    throw Failure{TLKSYM_E_SYNTAX, "bad expression '" + m_text + "' at position " + std::to_string(m_pos + 1) +
                                       ": " + what};
  }

  void Skip() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
  }

  bool Eat(const char* token) {
    Skip();
    size_t n = std::char_traits<char>::length(token);
    // compare() clips at the end of the text, so a token cut short there does not match. On a
    // mismatch the blanks stay skipped but nothing else is consumed.
    if (m_text.compare(m_pos, n, token) != 0) return false;
    m_pos += n;
    return true;
  }

  std::string Ident(const char* what) {
    Skip();
    if (m_pos >= m_text.size() || !IdentStart(m_text[m_pos])) Error(std::string("expected ") + what);
    size_t start = m_pos;
    while (m_pos < m_text.size() && IdentChar(m_text[m_pos])) ++m_pos;
    return m_text.substr(start, m_pos - start);
  }

  uint64_t Number() {
    Skip();
    size_t start = m_pos;
    uint64_t v = 0;
    bool hex = m_text.compare(m_pos, 2, "0x") == 0 || m_text.compare(m_pos, 2, "0X") == 0;
    if (hex) m_pos += 2;
    size_t digits = 0;
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      uint64_t base = hex ? 16 : 10;
      // Tested before multiplying, because v * base + d fits in 64 bits exactly when v is at most
      // (UINT64_MAX - d) / base. m_pos goes back first so that the message points at the start of
      // the number.
      if (v > (UINT64_MAX - d) / base) {
        m_pos = start;
        Error("index too large");
      }
      v = v * base + d;
      ++m_pos;
      ++digits;
    }
    if (digits == 0) {
      m_pos = start;
      Error("expected an index");
    }
    return v;
  }

  void Unary() {
    // Stars and parentheses both recurse through here, so this one counter bounds the stack use.
    if (++m_depth > 64) Error("nested too deeply");
    if (Eat("*")) {
      Unary();
      // Pushed after the operand's own steps: "*a.b" gives Member b, then Deref, while "(*a).b"
      // gives Deref, then Member b.
      m_out.steps.push_back(Step{Step::Deref, {}, 0});
    } else {
      Postfix();
    }
    --m_depth;
  }

  void Primary() {
    if (Eat("(")) {
      Unary();
      if (!Eat(")")) Error("expected ')'");
      return;
    }
    Skip();
    if (m_haveRoot) Error("expected an operator");
    // file:name, where the file may hold dots, slashes and dashes.
    size_t end = m_pos;
    while (end < m_text.size() && FileChar(m_text[end])) ++end;
    // The scan of "p->x" stops at '>', so no file is taken and m_pos stays at 'p' for Ident. A
    // double colon is not a file separator either.
    if (end > m_pos && end < m_text.size() && m_text[end] == ':' &&
        (end + 1 >= m_text.size() || m_text[end + 1] != ':')) {
      m_out.file = m_text.substr(m_pos, end - m_pos);
      m_pos = end + 1;
    }
    m_out.name = Ident("a variable name");
    m_haveRoot = true;
  }

  void Postfix() {
    Primary();
    for (;;) {
      if (Eat("->")) {
        m_out.steps.push_back(Step{Step::Arrow, Ident("a member name"), 0});
      } else if (Eat(".")) {
        m_out.steps.push_back(Step{Step::Member, Ident("a member name"), 0});
      } else if (Eat("[")) {
        uint64_t i = Number();
        if (!Eat("]")) Error("expected ']'");
        m_out.steps.push_back(Step{Step::Index, {}, i});
      } else {
        return;
      }
    }
  }

  const std::string& m_text;
  size_t m_pos = 0;
  int m_depth = 0;
  bool m_haveRoot = false;
  Expression m_out;
};

}  // namespace

Expression ParseExpression(const std::string& text) {
  // Checked before parsing, which also bounds the text that Error quotes.
  if (text.size() > kMaxExpression)
    throw Failure{TLKSYM_E_SYNTAX, "expression longer than " + std::to_string(kMaxExpression) + " characters"};
  return Parser(text).Run();
}

}  // namespace tlksym
