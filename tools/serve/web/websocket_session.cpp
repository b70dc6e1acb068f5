// See websocket_session.h.
#include "websocket_session.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "../board.h"
#include "../server.h"
#include "http_session.h"
#include "page_context.h"

namespace tlk::serve::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr size_t kMaxHello = 64 * 1024;        // before the token
constexpr size_t kMaxMessage = 2 * 1024 * 1024;  // a layout of 1 MiB and its escapes
constexpr size_t kDefaultHistory = 1u << 20;     // points per variable
constexpr size_t kMaxHistory = 1u << 24;
constexpr size_t kMaxRaw = 1u << 20;
constexpr size_t kMaxBuckets = 10000;
constexpr size_t kMaxVariables = 8;
constexpr double kMaxRate = 1e6;
constexpr uint32_t kMaxRecorderSamples = 1u << 24;
// The page is this far behind: batches of samples are dropped (it asks for
// the history of what it missed).
constexpr size_t kMaxQueued = 64 * 1024 * 1024;

bool isUnsigned(const Json& j, uint64_t max) {
  return j.is_number_unsigned() && j.get<uint64_t>() <= max;
}

// Deeper messages are refused: printing one back (an echoed "id", a
// layout) recurses once per level.
constexpr size_t kMaxDepth = 64;

bool tooDeep(const Json& message) {
  std::vector<std::pair<const Json*, size_t>> open{{&message, 1}};
  while (!open.empty()) {
    const auto [j, depth] = open.back();
    open.pop_back();
    if (!j->is_structured()) continue;
    if (depth > kMaxDepth) return true;
    for (const Json& child : *j) open.emplace_back(&child, depth + 1);
  }
  return false;
}

bool isFinite(const Json& j) { return j.is_number() && std::isfinite(j.get<double>()); }

// A write's value for an integer of 8 bytes may come as a decimal string
// ("-12", "18446744073709551615"): a JSON number beyond 2^53 does not
// survive the page's JavaScript. Returns false (leaving `value` as it is)
// when `value` is no such string; sets `why` when it is one beyond 64 bits.
bool integerFromText(Json* value, std::string* why) {
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  const bool negative = !text.empty() && text[0] == '-';
  const size_t digits = negative ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  const char* end = text.data() + text.size();
  if (negative) {
    int64_t v = 0;
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return *why = "the value does not fit 64 bits", true;
    *value = v;
  } else {
    uint64_t v = 0;
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return *why = "the value does not fit 64 bits", true;
    *value = v;
  }
  return true;
}

std::string absolutePath(const std::string& path) {
  std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, Server& server, std::string peer)
    : m_ws(std::move(stream)),
      m_server(server),
      m_peer(std::move(peer)),
      m_id(server.newClientId()),
      m_helloTimer(m_ws.get_executor()) {}

void WebSocketSession::start(beast::http::request<beast::http::string_body> request) {
  m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "tlk serve");
    setSecurityHeaders(response.base());
  }));
  m_ws.read_message_max(kMaxHello);
  m_ws.auto_fragment(false);  // a batch of samples goes as one frame
  m_helloTimer.expires_after(std::chrono::milliseconds(m_server.options().helloTimeoutMs));
  m_helloTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->m_admitted) self->refuse("no token came");
  });
  auto held = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  m_ws.async_accept(*held, [self = shared_from_this(), held](const boost::system::error_code& ec) {
    if (ec) return self->close();
    self->read();
  });
}

void WebSocketSession::closeLater() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] { self->close(); });
}

Json WebSocketSession::status() const {
  Json j;
  j["client"] = m_id;
  j["peer"] = m_peer;
  j["page"] = true;
  return j;
}

void WebSocketSession::close() {
  if (m_closed) return;
  m_closed = true;
  m_helloTimer.cancel();
  m_work.clear();  // stops the sampling and recordings
  beast::get_lowest_layer(m_ws).close();
  if (m_admitted) m_server.leave(m_id);
}

void WebSocketSession::refuse(const std::string& why) {
  if (m_closed) return;
  m_admitted = false;
  m_ws.async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                   [self = shared_from_this()](const boost::system::error_code&) { self->close(); });
}

void WebSocketSession::read() {
  if (m_closed) return;
  m_ws.async_read(m_buffer, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    if (ec) return self->close();
    const std::string message = beast::buffers_to_string(self->m_buffer.data());
    self->m_buffer.consume(self->m_buffer.size());
    self->handle(message);
    self->read();
  });
}

void WebSocketSession::handle(const std::string& message) {
  Json request = Json::parse(message, nullptr, false);
  if (tooDeep(request)) request = Json(Json::value_t::discarded);
  if (!m_admitted) {
    if (!request.is_object() || member(request, "type") != "hello" || !member(request, "token").is_string())
      return refuse("the token comes first");
    return handleHello(request);
  }
  if (!request.is_object() || !member(request, "type").is_string())
    return error(Json(), "a request is a JSON object with a \"type\", nested at most 64 levels deep");
  const std::string type = member(request, "type");
  if (type == "status") {
    Json answer = m_server.status();
    answer["type"] = "status";
    return reply(request, answer);
  }
  if (type == "symbols") return handleSymbols(request);
  if (type == "sample") return handleSample(request);
  if (type == "history") return handleHistory(request);
  if (type == "csv") return handleCsv(request);
  if (type == "write") return handleWrite(request);
  if (type == "record") return handleRecord(request);
  if (type == "recordStop") return handleRecordStop(request);
  if (type == "saveLayout") return handleSaveLayout(request);
  error(request, "no request of type \"" + type.substr(0, 64) + "\"");
}

void WebSocketSession::reply(const Json& request, Json answer) {
  if (request.is_object() && request.contains("id")) answer["id"] = member(request, "id");
  send(answer);
}

void WebSocketSession::error(const Json& request, const std::string& why, TlkResult result) {
  Json answer;
  answer["type"] = "error";
  answer["error"] = why;
  if (TLK_FAILED(result)) answer["result"] = result;
  if (request.is_object() && member(request, "com").is_number_unsigned()) answer["com"] = member(request, "com");
  reply(request, answer);
}

Board* WebSocketSession::boardOf(const Json& request) {
  if (!isUnsigned(member(request, "com"), 255)) {
    error(request, "the request names its board by \"com\"");
    return nullptr;
  }
  Board* board = m_server.board(member(request, "com").get<int>());
  if (board == nullptr || !board->enabled()) {
    error(request, "the server has no such board", TLK_E_SERVER_PORT_DISABLED);
    return nullptr;
  }
  return board;
}

std::function<void(Json)> WebSocketSession::sender() {
  return [weak = weak_from_this(), strand = m_ws.get_executor()](Json message) {
    asio::post(strand, [weak, message = std::move(message)]() mutable {
      const auto self = weak.lock();
      if (!self) return;
      if (message["type"] == "samples") {
        if (self->m_outBytes > kMaxQueued) {
          ++self->m_dropped;
          return;
        }
        if (self->m_dropped != 0) message["dropped"] = std::exchange(self->m_dropped, 0);
      }
      self->send(message);
    });
  };
}

void WebSocketSession::handleSymbols(const Json& request) {
  if (boardOf(request) == nullptr) return;
  const int com = member(request, "com");
  BoardSymbols* symbols = m_server.page().symbols(com);
  if (symbols == nullptr) return error(request, "the board has no firmware file (tlk serve --elf)");
  Json answer;
  answer["type"] = "symbols";
  answer["com"] = com;
  answer["file"] = symbols->file();
  answer["variables"] = symbols->tree();
  reply(request, answer);
}

void WebSocketSession::handleSample(const Json& request) {
  Board* board = boardOf(request);
  if (board == nullptr) return;
  const int com = member(request, "com");
  const Json& variables = member(request, "variables");
  if (!variables.is_array() || variables.size() > kMaxVariables)
    return error(request, "sample needs \"com\" and 0 to 8 \"variables\"");
  size_t history = kDefaultHistory;
  if (request.contains("history")) {
    if (!isUnsigned(member(request, "history"), kMaxHistory) || member(request, "history").get<size_t>() == 0)
      return error(request, "\"history\" is 1 to 16777216 points");
    history = member(request, "history").get<size_t>();
  }
  double rate = 0;
  if (request.contains("rate") && !member(request, "rate").is_null()) {
    if (!isFinite(member(request, "rate")) || member(request, "rate").get<double>() < 0 || member(request, "rate").get<double>() > kMaxRate)
      return error(request, "\"rate\" is 0 (as fast as the line allows) to 1000000 Hz");
    rate = member(request, "rate").get<double>();
  }
  BoardSymbols* symbols = m_server.page().symbols(com);
  std::vector<PageVariable> wanted;
  for (const Json& v : variables) {
    std::string why;
    std::optional<PageVariable> resolved = resolveVariable(v, symbols, &why);
    if (!resolved) return error(request, why);
    wanted.push_back(*resolved);
  }
  // The new sampling replaces the old one, and ends its CSV stream.
  ComWork& work = m_work[com];
  if (work.sampler) {
    std::string file;
    const uint64_t rows = work.sampler->stopCsv(&file);
    if (!file.empty()) send(Json{{"type", "csv"}, {"com", com}, {"on", false}, {"file", file}, {"rows", rows}});
    work.sampler.reset();
  }
  if (wanted.empty()) {
    Json stopped{{"type", "sampling"}, {"com", com}, {"variables", Json::array()}};
    return reply(request, stopped);
  }
  work.sampler = std::make_unique<Sampler>(*board, m_id, com, std::move(wanted), history, rate, sender());
  reply(request, work.sampler->sampling());
}

void WebSocketSession::handleHistory(const Json& request) {
  if (boardOf(request) == nullptr) return;
  const int com = member(request, "com");
  const auto it = m_work.find(com);
  if (it == m_work.end() || !it->second.sampler) return error(request, "nothing is sampled on that board");
  if (!isFinite(member(request, "from")) || !isFinite(member(request, "to")) || member(request, "to").get<double>() < member(request, "from").get<double>())
    return error(request, "history needs \"from\" and \"to\" (seconds since t0, from <= to)");
  const bool raw = member(request, "raw") == true;
  if (!raw && (!isUnsigned(member(request, "points"), kMaxBuckets) || member(request, "points").get<size_t>() == 0))
    return error(request, "history needs \"points\" (1 to 10000 buckets) or \"raw\":true");
  Json answer;
  std::string why;
  if (!it->second.sampler->history(member(request, "from"), member(request, "to"), raw ? 0 : member(request, "points").get<size_t>(), kMaxRaw,
                                   &answer, &why))
    return error(request, why);
  reply(request, answer);
}

void WebSocketSession::handleCsv(const Json& request) {
  if (boardOf(request) == nullptr) return;
  const int com = member(request, "com");
  if (!member(request, "on").is_boolean()) return error(request, "csv needs \"on\": true or false");
  const auto it = m_work.find(com);
  if (it == m_work.end() || !it->second.sampler) return error(request, "nothing is sampled on that board");
  Sampler& sampler = *it->second.sampler;
  Json answer{{"type", "csv"}, {"com", com}, {"on", member(request, "on")}};
  if (member(request, "on").get<bool>()) {
    std::string why, old;
    sampler.stopCsv(&old);
    const std::string& dir = m_server.page().csvDir();
    std::unique_ptr<CsvStream> stream = CsvStream::create(dir.empty() ? "." : dir, com, sampler.variables(), &why);
    if (!stream) return error(request, why);
    answer["file"] = absolutePath(stream->path());
    answer["rows"] = 0;
    sampler.startCsv(std::move(stream));
  } else {
    std::string file;
    answer["rows"] = sampler.stopCsv(&file);
    answer["file"] = file.empty() ? Json() : Json(absolutePath(file));
  }
  reply(request, answer);
}

void WebSocketSession::handleWrite(const Json& request) {
  Board* board = boardOf(request);
  if (board == nullptr) return;
  const int com = member(request, "com");
  if (!request.contains("value")) return error(request, "write needs a \"value\"");
  BoardSymbols* symbols = m_server.page().symbols(com);
  std::string why;
  std::optional<PageVariable> var = resolveVariable(request, symbols, &why);
  if (!var) return error(request, why);
  Json value = member(request, "value");
  std::string beyond;
  const bool asText = var->size == 8 && !var->isFloat && integerFromText(&value, &beyond);
  if (!beyond.empty()) return error(request, beyond);
  auto bytes = std::make_shared<WriteBytes>();
  if (!encodeWrite(*var, value, symbols, bytes.get(), &why)) return error(request, why);
  Json answer;
  answer["type"] = "written";
  answer["com"] = com;
  if (!var->path.empty()) answer["path"] = var->path;
  answer["address"] = var->address;
  // As it came: a decimal string stays one.
  answer["value"] = asText ? Json(bytes->written.dump()) : bytes->written;
  if (request.contains("id")) answer["id"] = member(request, "id");
  board->onLine([weak = weak_from_this(), strand = m_ws.get_executor(), v = *var, bytes, answer](TlkHandle line) mutable {
    TlkResult hr = TLK_E_PORT_NOT_OPENED;
    if (line != nullptr)
      hr = bytes->masked ? TlkWriteVarBits(line, bytes->bytes, bytes->mask, v.address, v.size)
                         : TlkWriteVar(line, bytes->bytes, v.address, v.size);
    answer["result"] = hr;
    asio::post(strand, [weak, answer = std::move(answer)] {
      if (const auto self = weak.lock()) self->send(answer);
    });
  });
}

void WebSocketSession::handleRecord(const Json& request) {
  Board* board = boardOf(request);
  if (board == nullptr) return;
  const int com = member(request, "com");
  ComWork& work = m_work[com];
  if (work.recorder && work.recorder->running())
    return error(request, "a capture runs on that board; stop it first (recordStop)");
  const Json& variables = member(request, "variables");
  if (!variables.is_array() || variables.empty() || variables.size() > kMaxVariables)
    return error(request, "record needs 1 to 8 \"variables\"");
  if (!isUnsigned(member(request, "samples"), kMaxRecorderSamples) || member(request, "samples").get<uint32_t>() == 0)
    return error(request, "\"samples\" is 1 to 16777216");
  RecordSetup setup;
  setup.samples = member(request, "samples");
  if (request.contains("pretrigger")) {
    if (!isUnsigned(member(request, "pretrigger"), setup.samples - 1))
      return error(request, "\"pretrigger\" is below \"samples\"");
    setup.pretrigger = member(request, "pretrigger");
  }
  if (request.contains("period") && request.contains("divisor"))
    return error(request, "give \"period\" or \"divisor\", not both");
  if (request.contains("period")) {
    if (!isFinite(member(request, "period")) || member(request, "period").get<double>() <= 0)
      return error(request, "\"period\" is a time in seconds, above 0");
    setup.period = member(request, "period");
  } else if (request.contains("divisor")) {
    if (!isUnsigned(member(request, "divisor"), 0xFFFFFFFFu) || member(request, "divisor").get<uint32_t>() == 0)
      return error(request, "\"divisor\" is 1 to 4294967295");
    setup.divisor = member(request, "divisor");
  }
  BoardSymbols* symbols = m_server.page().symbols(com);
  std::string why;
  for (const Json& v : variables) {
    std::optional<PageVariable> resolved = resolveVariable(v, symbols, &why);
    if (!resolved) return error(request, why);
    if (resolved->bitWidth != 0) return error(request, "the recorder records whole variables: record the word of a bit field");
    setup.variables.push_back(*resolved);
  }
  if (request.contains("trigger") && !member(request, "trigger").is_null()) {
    const Json& trigger = member(request, "trigger");
    if (!trigger.is_object() || !isFinite(member(trigger, "threshold")) ||
        (trigger.contains("edge") && member(trigger, "edge") != "rising" && member(trigger, "edge") != "falling"))
      return error(request, "a trigger is a variable with \"edge\" (rising or falling) and a \"threshold\"");
    const Json& named = trigger.contains("variable") ? member(trigger, "variable") : trigger;
    std::optional<PageVariable> resolved = resolveVariable(named, symbols, &why);
    if (!resolved) return error(request, why);
    setup.trigger = *resolved;
    setup.rising = trigger.value("edge", "rising") == "rising";
    setup.threshold = member(trigger, "threshold");
    uint64_t bits;
    if (!thresholdBits(*setup.trigger, setup.threshold, &bits, &why)) return error(request, why);
  }
  work.recorder.reset();
  work.recorder = std::make_unique<PageRecorder>(*board, m_id, com, std::move(setup), sender());
}

void WebSocketSession::handleRecordStop(const Json& request) {
  if (boardOf(request) == nullptr) return;
  const auto it = m_work.find(member(request, "com").get<int>());
  if (it == m_work.end() || !it->second.recorder || !it->second.recorder->running())
    return error(request, "no capture runs on that board");
  it->second.recorder.reset();  // stops the recorder and pushes "failed" with the reason
}

void WebSocketSession::handleSaveLayout(const Json& request) {
  if (!request.contains("layout")) return error(request, "saveLayout needs a \"layout\"");
  std::string why;
  LayoutStore& store = m_server.page().layout();
  if (!store.save(member(request, "layout"), &why)) return error(request, why);
  reply(request, Json{{"type", "layoutSaved"}, {"file", store.file()}});
}

void WebSocketSession::handleHello(const Json& request) {
  if (!m_server.tokenMatches(member(request, "token").get<std::string>())) return refuse("the token is not the server's");
  if (!m_server.admit(m_id, shared_from_this())) return refuse("the server serves its limit of clients");
  m_admitted = true;
  m_helloTimer.cancel();
  m_ws.read_message_max(kMaxMessage);
  PageContext& page = m_server.page();
  Json welcome;
  welcome["type"] = "welcome";
  Json boards = Json::array();
  const Json status = m_server.status();
  for (const Json& board : status["boards"]) {
    Json b;
    b["com"] = board["com"];
    b["line"] = board["line"];
    b["enabled"] = board["enabled"];
    b["symbols"] = page.symbols(board["com"].get<int>()) != nullptr;
    const Json info = page.boardInfo(board["com"].get<int>());
    if (!info.is_null()) b["board"] = info;
    boards.push_back(b);
  }
  welcome["boards"] = boards;
  welcome["layout"] = page.layout().layout();
  welcome["layoutWritable"] = page.layout().writable();
  welcome["csvDir"] = absolutePath(page.csvDir());
  reply(request, welcome);
}

void WebSocketSession::send(const Json& message) {
  if (m_closed) return;
  m_out.push_back(jsonText(message));
  m_outBytes += m_out.back().size();
  write();
}

void WebSocketSession::write() {
  if (m_writing || m_closed || m_out.empty()) return;
  m_writing = true;
  m_ws.text(true);
  m_ws.async_write(asio::buffer(m_out.front()), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->m_writing = false;
    if (ec) return self->close();
    self->m_outBytes -= self->m_out.front().size();
    self->m_out.pop_front();
    self->write();
  });
}

}  // namespace tlk::serve::web
