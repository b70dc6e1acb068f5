// See board.h.
#include "board.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/post.hpp>

namespace tlk::serve {

Board::Board(LineSpec spec) : m_spec(std::move(spec)), m_speed(m_spec.speed) {}

Board::~Board() {
  m_work.reset();
  m_io.stop();
  if (m_worker.joinable()) m_worker.join();
  if (m_line != nullptr) TlkCloseCom(m_line);
}

bool Board::open(std::string* why) {
  const TlkResult hr = TlkOpenComEx(&m_line, m_spec.connect.c_str());
  if (hr < 0) {
    TlkOpenFailure failure{};
    char text[256] = {};
    if (TlkGetLastOpenFailure(&failure) == TLK_S_OK && failure.text[0] != '\0') {
      *why = failure.text;
    } else if (TlkGetErrorMessage(static_cast<uint32_t>(hr), text, sizeof text) > 0) {
      *why = text;
      while (!why->empty() && (why->back() == '\n' || why->back() == '\r')) why->pop_back();
    } else {
      *why = "the line does not open";
    }
    m_disabledWhy = *why;
    m_line = nullptr;
    return false;
  }
  m_enabled = true;
  m_worker = std::thread([this] { run(); });
  return true;
}

void Board::attach(ClientId client, uint32_t speed, bool exclusive, AttachDone done) {
  if (!m_enabled) return done(TLK_E_SERVER_PORT_DISABLED, "COM" + std::to_string(com()) + ": " + m_disabledWhy);
  std::unique_lock<std::mutex> lock(m_stateMutex);
  if (m_exclusive != 0 && m_exclusive != client) {
    lock.unlock();
    return done(TLK_E_SERVER_PORT_EXCLUSIVE, "another client holds the board alone");
  }
  const bool alone = m_clients.empty() || (m_clients.size() == 1 && m_clients.count(client) == 1);
  if (exclusive && !alone) {
    const size_t others = m_clients.size();
    lock.unlock();
    return done(TLK_E_SERVER_PORT_OPEN, std::to_string(others) + " other clients use the board");
  }
  const uint32_t before = m_speed;
  if (speed == 0 || before == 0 || speed == before) {
    m_clients.insert(client);
    if (exclusive) m_exclusive = client;
    lock.unlock();
    return done(TLK_S_OK, "");
  }
  if (!alone || !m_spec.atSpeed) {
    lock.unlock();
    return done(TLK_E_SERVER_PORT_SPEED,
                !alone ? "other clients use the line at " + std::to_string(before) + " bit/s"
                       : "the line's speed of " + std::to_string(before) + " bit/s is fixed by its connect string");
  }
  // Alone on a serial line: the line changes speed before this client's
  // first exchange (the worker runs jobs in order).
  m_speed = speed;
  m_clients.insert(client);
  if (exclusive) m_exclusive = client;
  lock.unlock();
  post([this, client, speed, before, done = std::move(done)]() mutable {
    const TlkResult hr = reopen(speed);
    if (hr < 0) {
      (void)reopen(before);
      {
        std::lock_guard<std::mutex> guard(m_stateMutex);
        m_speed = before;
      }
      detach(client);
      return done(hr, "the line does not open at the speed asked for");
    }
    done(TLK_S_OK, "");
  });
}

void Board::detach(ClientId client) {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  m_clients.erase(client);
  if (m_exclusive == client) m_exclusive = 0;
  m_locks.releaseAll(client);
}

size_t Board::clients() const {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  return m_clients.size();
}

TlkResult Board::lockFeature(ClientId client, int32_t feature, bool lock) {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  return lock ? m_locks.lock(client, feature) : m_locks.unlock(client, feature);
}

bool Board::heldByOther(ClientId client, int32_t feature) const {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  const auto it = m_locks.held().find(feature);
  return it != m_locks.held().end() && it->second != client;
}

void Board::exchange(ClientId client, const Request& request, ExchangeDone done) {
  TlkResult admitted;
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    admitted = m_locks.admit(client, request.command);
  }
  if (admitted < 0) return done(admitted, {});
  if (m_io.get_executor().running_in_this_thread()) return carryOut(request, done);
  post([this, request, done = std::move(done)] { carryOut(request, done); });
}

void Board::carryOut(const Request& request, const ExchangeDone& done) {
  std::vector<uint8_t> response(request.responseSize);
  uint16_t received = 0;
  TlkResult hr;
  if (!lineUsable()) {
    hr = TLK_E_PORT_WRITE;
  } else if (request.framing == TLK_FRAMING_V4) {
    hr = TlkSendRecvPacketV4(m_line, request.command, request.data.data(), static_cast<uint16_t>(request.data.size()),
                             response.data(), request.responseSize, &received, request.feature);
  } else {
    hr = TlkSendRecvPacket(m_line, request.command, request.data.data(), static_cast<uint16_t>(request.data.size()),
                           response.data(), request.responseSize, request.feature);
    received = hr >= 0 ? request.responseSize : 0;
  }
  noteLine(hr);
  m_scopeHolder = 0;  // a client's packets may set the scope up anew
  response.resize(received);
  ++m_exchanges;
  done(hr, std::move(response));
}

void Board::tick() {
  const uint64_t count = m_exchanges.load();
  std::lock_guard<std::mutex> guard(m_stateMutex);
  m_rate = count - m_lastCount;
  m_lastCount = count;
}

Json Board::status() const {
  Json j;
  j["com"] = com();
  j["line"] = m_spec.label;
  j["enabled"] = m_enabled;
  if (!m_enabled) j["disabled"] = m_disabledWhy;
  std::lock_guard<std::mutex> guard(m_stateMutex);
  j["speed"] = m_speed;
  j["clients"] = m_clients.size();
  j["exclusive"] = m_exclusive != 0;
  Json locks = Json::array();
  for (const auto& [feature, holder] : m_locks.held()) locks.push_back(Json{{"feature", feature}, {"client", holder}});
  j["locks"] = locks;
  j["exchanges"] = m_exchanges.load();
  j["exchangesPerSecond"] = m_rate;
  return j;
}

void Board::onLine(std::function<void(TlkHandle line)> job) {
  post([this, job = std::move(job)] {
    (void)lineUsable();
    job(m_line);
    m_exchanges.fetch_add(1);
  });
}

bool Board::othersWaiting() const { return m_posted.load() > 0 || clients() > 0; }

void Board::post(std::function<void()> job) {
  ++m_posted;
  boost::asio::post(m_io, [this, job = std::move(job)] {
    --m_posted;
    job();
  });
}

void Board::run() { m_io.run(); }

void Board::noteLine(TlkResult hr) {
  // The device went away (an adapter unplugged or re-enumerated, a board
  // reset): the line is opened anew, by the same path or COM mapping, once
  // the device is back; clients get their codes meanwhile.
  if (hr != TLK_E_PORT_WRITE && hr != TLK_E_REMOTE_LOST) return;
  if (!m_lineLost)
    std::fprintf(stderr, "tlk serve: COM%d (%s): line lost: waiting for it to return\n", com(), label().c_str());
  m_lineLost = true;
}

bool Board::lineUsable() {
  if (!m_lineLost) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastReopen < std::chrono::milliseconds(250)) return false;
  m_lastReopen = now;
  uint32_t speed = 0;
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    speed = m_speed;
  }
  if (m_line != nullptr) TlkCloseCom(m_line);
  m_line = nullptr;
  const std::wstring connect = m_spec.atSpeed && speed != 0 ? m_spec.atSpeed(speed) : m_spec.connect;
  if (TlkOpenComEx(&m_line, connect.c_str()) < 0) {
    m_line = nullptr;
    return false;
  }
  m_lineLost = false;
  m_scopeHolder = 0;
  std::fprintf(stderr, "tlk serve: COM%d (%s): line back\n", com(), label().c_str());
  return true;
}

TlkResult Board::reopen(uint32_t speed) {
  if (m_line != nullptr) TlkCloseCom(m_line);
  m_line = nullptr;
  m_scopeHolder = 0;
  return TlkOpenComEx(&m_line, m_spec.atSpeed(speed).c_str());
}

}  // namespace tlk::serve
