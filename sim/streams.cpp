// The stream services' state of a board and the text console of pipe 1.
// Runs under the Target's lock, like every handler.
#include "streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tlksim {

namespace {

// Each pipe sits at the index equal to its port. Streams relies on port 1 being present, as it
// uses the result of FindPipe(1) without a null test.
std::vector<PipePort> BoardPipes() {
  std::vector<PipePort> pipes(3);
  pipes[0].port = 0;
  pipes[0].kind = PipeKind::Echo;
  pipes[0].name = "echo";
  pipes[1].port = 1;
  pipes[1].kind = PipeKind::Console;
  pipes[1].name = "console";
  pipes[1].capacity = 2048;
  pipes[2].port = 2;
  pipes[2].kind = PipeKind::Counter;
  pipes[2].name = "counter";
  return pipes;
}

// Nine significant digits tell 32-bit floats apart; integers of ten digits turn to exponent form,
// so 1234567890 prints as 1.23456789e+09.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

const char kConsoleHelp[] =
    "commands:\r\n"
    "  help               this list\r\n"
    "  uptime             seconds since the board started\r\n"
    "  list               the variables\r\n"
    "  get NAME           the value of a variable\r\n"
    "  set NAME VALUE     change a writable variable\r\n";

}  // namespace

StreamState& Board::Streams() {
  // The state is built on first use, with the greeting already queued, so a host can read a prompt
  // before it has typed anything.
  if (!m_streams) {
    m_streams = std::make_shared<StreamState>();
    m_streams->pipes = BoardPipes();
    m_streams->variables = BoardVariables(m_config);
    std::string greeting = ConsolePrompt();
    PipePort* console = m_streams->FindPipe(1);
    console->toHost.assign(greeting.begin(), greeting.end());
  }
  return *m_streams;
}

// The pointer leads into the pipes vector and holds only until that vector is resized.
PipePort* StreamState::FindPipe(uint8_t port) {
  for (PipePort& p : pipes)
    if (p.port == port) return &p;
  return nullptr;
}

size_t PipeHostQueued(Board& board, uint16_t port) {
  // Without this test the narrowing cast would turn port 257 into port 1.
  if (port > 0xFF) return 0;
  PipePort* pipe = board.Streams().FindPipe(static_cast<uint8_t>(port));
  return pipe ? pipe->toHost.size() : 0;
}

std::string ConsolePrompt() { return "tlk-sim console, type help\r\n> "; }

std::string ConsoleAnswer(Board& board, StreamState& state, const std::string& line) {
  std::istringstream in(line);
  // Words that are not there stay empty, which the branches below test; extra exists to notice one
  // word too many.
  std::string command, name, value, extra;
  in >> command >> name >> value >> extra;
  const VariableInfo* var = nullptr;
  for (const VariableInfo& v : state.variables)
    if (v.name == name) var = &v;

  std::string out;
  if (command.empty()) {
  } else if (command == "help") {
    out = kConsoleHelp;
  } else if (command == "uptime") {
    // The integer division cuts to whole milliseconds first: 12345678901 ns prints as 12.345 s.
    out = "uptime " + Number(static_cast<double>(board.ElapsedNs() / 1000000) / 1000.0) + " s\r\n";
  } else if (command == "list") {
    for (const VariableInfo& v : state.variables)
      out += v.name + " " + VarTypeName(v.type) + (v.writable ? " rw" : " ro") + "\r\n";
  } else if ((command == "get" || command == "set") && name.empty()) {
    out = "usage: " + command + (command == "get" ? " NAME" : " NAME VALUE") + "\r\n";
  } else if ((command == "get" || command == "set") && !var) {
    // Once this branch has taken the unknown names, the get and set branches below may dereference
    // var.
    out = "unknown variable: " + name + "\r\n";
  } else if (command == "get" && value.empty()) {
    out = name + " = " + Number(board.LoadValue(*var)) + "\r\n";
  } else if (command == "set" && !value.empty() && extra.empty()) {
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    // Refuses numbers out of range such as 1e999, words with no number at all, and trailing
    // characters as in 12x.
    if (errno != 0 || end == value.c_str() || *end != '\0') {
      out = "not a number: " + value + "\r\n";
    } else if (!var->writable) {
      out = name + " is read-only\r\n";
    } else {
      board.StoreValue(*var, number);
      // Reads the variable back, so the answer shows what its type could hold rather than what was
      // typed.
      out = name + " = " + Number(board.LoadValue(*var)) + "\r\n";
    }
  } else if (command == "get" || command == "set") {
    // Reached by get with a value, and by set with no value or with extra words.
    out = "usage: " + command + (command == "get" ? " NAME" : " NAME VALUE") + "\r\n";
  } else {
    out = "unknown command: " + command + " (type help)\r\n";
  }
  return out + "> ";
}

}  // namespace tlksim
