// `tlk serve` as a child process for tests and benchmarks: started with
// --json on a free port (or the one given), its listening document read
// from its standard output, stopped with SIGTERM (or killed) when asked or
// when the object goes. Each object belongs to the thread that made it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tlkserve {

class ServeProcess {
public:
  // `args` after "serve --json"; `port` 0: a free one.
  explicit ServeProcess(const std::vector<std::string>& args, int port = 0) {
    const char* exe = std::getenv("TLK_EXE");
    if (exe == nullptr) return;
    std::vector<std::string> all{exe, "serve", "--json", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      if (std::getenv("TLK_SERVE_TEST_STDERR") == nullptr) dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_out = out[0];
    // The first line is the listening document (or nothing when it fails).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      m_first.append(buf, static_cast<size_t>(n));
    }
    const size_t at = m_first.find("\"port\":");
    if (at != std::string::npos) m_port = std::atoi(m_first.c_str() + at + 7);
  }
  ~ServeProcess() { stop(SIGTERM); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // 0 when the server did not start.
  int port() const { return m_port; }
  const std::string& listening() const { return m_first; }
  pid_t pid() const { return m_pid; }

  // "SERVER;127.0.0.1:PORT;COMn" and more fields.
  std::wstring connect(int com, const std::wstring& more = L"") const {
    return L"SERVER;127.0.0.1:" + std::to_wstring(m_port) + L";COM" + std::to_wstring(com) +
           (more.empty() ? L"" : L";" + more);
  }

  // Stops the server with `signal` and waits for it; returns its exit
  // status, -1 when it did not end normally.
  int stop(int signal) {
    int status = -1;
    if (m_pid > 0) {
      kill(m_pid, signal);
      int raw = 0;
      waitpid(m_pid, &raw, 0);
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
    return status;
  }

private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_port = 0;
  std::string m_first;
};

}  // namespace tlkserve
