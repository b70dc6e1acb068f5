// One client connection of the board server: reads requests (requests.h),
// carries them out one at a time in the order they came, and writes each
// reply. The first request presents the token; OPEN attaches the client to
// one board; EXCHANGE and LOCK use it; the connection's end (closed,
// dropped, the process killed) detaches it and releases its locks.
//
// Threads: every handler runs on the connection's executor, one at a time:
// a strand of the network threads, or the worker of its board while the
// client is alone on it (the socket moves between them, see move()).
// status() and closeLater() may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../json.h"
#include "connection.h"
#include "feature_locks.h"
#include "requests.h"

namespace tlk::serve {

class Board;
class Server;

class ClientSession final : public Connection, public std::enable_shared_from_this<ClientSession> {
public:
  ClientSession(boost::asio::ip::tcp::socket socket, Server& server, ClientId id);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  void start();
  // Ends the connection on its strand; the server forgets the client.
  void closeLater() override;

  // {"client","peer","com","exclusive"} for the server's status.
  Json status() const override;

private:
  void close();
  void read();
  // After the first read: true when the bytes were a browser's and the
  // socket went to the page's server.
  bool handedOver(size_t n);
  void process();
  void handle(const Frame& frame);
  void handleHello(const Frame& frame, const Request& request);
  void handleOpen(const Frame& frame, const Request& request);
  // Once nothing is read or written: the socket moves onto the board's
  // worker, or back onto a strand of the network threads.
  void move();
  void send(std::vector<uint8_t> bytes, bool closeAfter = false);
  void write();
  void done();
  boost::asio::any_io_executor executor() const;

  boost::asio::ip::tcp::socket m_socket;
  Server& m_server;
  ClientId m_id;
  std::string m_peer;  // set at construction
  boost::asio::steady_timer m_helloTimer;
  FrameReader m_reader;
  std::array<uint8_t, 4096> m_chunk{};
  std::deque<std::vector<uint8_t>> m_out;
  bool m_reading = false;
  bool m_writing = false;
  bool m_busy = false;        // a request is being carried out
  bool m_processing = false;  // process() is on the stack
  bool m_closing = false;     // close once the last reply is written
  bool m_closed = false;
  bool m_admitted = false;    // the token was right
  bool m_sniffed = false;     // the first bytes were seen: frames or a page's HTTP
  Board* m_board = nullptr;   // after a successful OPEN
  bool m_onBoard = false;     // the socket is on m_board's worker
  mutable std::mutex m_executorMutex;
  boost::asio::any_io_executor m_executor;  // guarded by m_executorMutex: the socket's
  uint64_t m_moves = 0;                     // guarded by m_executorMutex
  // For status() from other threads.
  std::atomic<int> m_com{0};
  std::atomic<bool> m_exclusive{false};
};

}  // namespace tlk::serve
