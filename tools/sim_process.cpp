// Starting, listing and stopping tlk-sim. Single-threaded; the child is
// placed in its own process group, so that Ctrl-C at the terminal reaches
// only the tool, which then stops the simulator itself.
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "json.h"
#include "secret.h"

// Locates the tlk-sim executable and runs it in two ways. The query functions go through
// runToEnd(), which spawns the child, collects its stdout up to end of file, reaps it and checks
// its wait status; the callers then use the text. SimProcess::start() stops reading at the first
// newline instead, takes that line as the device path and leaves the child running until the
// destructor stops it. Both ways share spawn(), readUntil() and reap(). Once a status has been
// collected, the pid must not be signalled again.
extern char** environ;

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string errnoText(int err) { return std::strerror(err); }

// The environment of this process with TLK_SIM_PASSWORD set to `password`;
// the entry lives in a Secret, wiped with the object.
class SimEnvironment final {
public:
  explicit SimEnvironment(const char* password) {
    if (password == nullptr) return;
    m_entry.append(kName, sizeof kName - 1);
    m_entry.append(password, std::strlen(password));
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, kName, sizeof kName - 1) != 0) m_env.push_back(*e);
    m_env.push_back(const_cast<char*>(m_entry.c_str()));
    m_env.push_back(nullptr);
  }
  SimEnvironment(const SimEnvironment&) = delete;
  SimEnvironment& operator=(const SimEnvironment&) = delete;
  char** get() { return m_env.empty() ? environ : m_env.data(); }

private:
  static constexpr char kName[] = "TLK_SIM_PASSWORD=";
  Secret m_entry;
  std::vector<char*> m_env;
};

// Starts `argv[0]` with stdin from /dev/null and stdout into a pipe whose
// read end is returned through `output`; with `password`, TLK_SIM_PASSWORD
// is set in its environment.
pid_t spawn(const std::vector<std::string>& args, UniqueFd& output, const char* password = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError("cannot create a pipe: " + errnoText(errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) throw ToolError("cannot open /dev/null: " + errnoText(errno));

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SimEnvironment env(password);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw ToolError("cannot start " + args[0] + ": " + errnoText(errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    dup2(devNull.get(), STDIN_FILENO);
    dup2(writeEnd.get(), STDOUT_FILENO);
    execve(argv[0], argv.data(), env.get());
    _exit(127);
  }
  output = std::move(readEnd);
  return pid;
}

// Waits up to `limit` for the child to end; returns its wait status, or -1
// when it is still running.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // There is no status to collect here, so 0 is returned, which callers read as a normal exit
    // with status 0. EINTR falls through to the deadline check and another try.
    if (r < 0 && errno != EINTR) return 0;  // already reaped or not ours
    if (Clock::now() >= deadline) return -1;
    usleep(5000);
  }
}

// Ends the child in two steps: SIGTERM lets it finish by itself, and SIGKILL follows if it is
// still running after two seconds. The pid must not have been reaped yet, or the signal could
// reach an unrelated process with the same number.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (reap(pid, std::chrono::milliseconds(2000)) == -1) {
    kill(pid, SIGKILL);
    reap(pid, std::chrono::milliseconds(2000));
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reads from `fd` until `done(buffer)` holds, end of file, or the deadline.
// Returns false on timeout.
template <typename Done>
bool readUntil(int fd, std::string& buffer, Clock::time_point deadline, Done done) {
  // True covers three endings: done() held, the pipe reached end of file, or poll() or read()
  // failed. A caller that needs certain text must still look for it in the buffer, as
  // SimProcess::start() does with the newline.
  char chunk[4096];
  while (!done(buffer)) {
    // The time left is computed anew for each poll, so output arriving in small pieces can't
    // extend the deadline. Fractions are cut off: with 0.6 ms left the count is 0 and the wait
    // ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? false : true;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of file
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// tlk-sim ends with status 2 when it refuses an option, and the only one
// the tool passes on is --board: a bad argument of the tool's user.
void throwIfOptionRefused(int status, const std::string& board) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    throw UsageError("tlk-sim does not accept --board '" + board + "' (its message is above)");
}

std::vector<std::string> simArgs(const std::string& exe, const std::string& board) {
  std::vector<std::string> args{exe};
  if (!board.empty()) {
    args.push_back("--board");
    args.push_back(board);
  }
  return args;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) close(m_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

std::string findSimExecutable() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    if (isExecutableFile(dir + "tlk-sim")) return dir + "tlk-sim";
  }
  if (const char* env = std::getenv("TLK_SIM_EXE"); env && *env) {
    if (isExecutableFile(env)) return env;
    // A variable that is set but wrong ends the search, so that a different tlk-sim from the PATH
    // is not started unnoticed.
    throw ToolError(std::string("TLK_SIM_EXE names ") + env + ", which is not an executable file");
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list(path);
    size_t from = 0;
    // For "/a::/b" this tries "/a/tlk-sim", skips the empty entry and tries "/b/tlk-sim". The last
    // entry has no colon, so `to` becomes the length 6, `from` becomes 7 and the loop ends.
    while (from <= list.size()) {
      size_t to = list.find(':', from);
      if (to == std::string::npos) to = list.size();
      std::string dir = list.substr(from, to - from);
      if (!dir.empty() && isExecutableFile(dir + "/tlk-sim")) return dir + "/tlk-sim";
      from = to + 1;
    }
  }
#ifdef TLK_BUILD_TREE_SIM
  if (isExecutableFile(TLK_BUILD_TREE_SIM)) return TLK_BUILD_TREE_SIM;
#endif
  throw ToolError("cannot find tlk-sim: put it next to tlk, on the PATH, or name it in TLK_SIM_EXE");
}

namespace {

// Runs `exe ARGS... [--board board]` to its end and returns its stdout.
std::string runToEnd(const std::string& exe, const std::string& board, const std::vector<std::string>& extra,
                     const char* what) {
  auto args = simArgs(exe, board);
  args.insert(args.end(), extra.begin(), extra.end());
  UniqueFd output;
  // A protected board describes itself whatever its password: a stand-in
  // lets tlk-sim start when none is set.
  const bool needsStandIn = board == kProtectedSimBoard && std::getenv("TLK_SIM_PASSWORD") == nullptr;
  const pid_t pid = spawn(args, output, needsStandIn ? "-" : nullptr);
  std::string text;
  const bool finished =
      readUntil(output.get(), text, Clock::now() + kStartTimeout, [](const std::string&) { return false; });
  const int status = finished ? reap(pid, std::chrono::milliseconds(5000)) : -1;
  if (status == -1) {
    stop(pid);
    throw ToolError(std::string("tlk-sim ") + what + " did not finish");
  }
  throwIfOptionRefused(status, board);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ToolError(std::string("tlk-sim ") + what + " failed (" + describeStatus(status) + ")");
  return text;
}

}  // namespace

std::vector<SimVariable> listSimVariables(const std::string& exe, const std::string& board) {
  const std::string text = runToEnd(exe, board, {"--list", "--json"}, "--list");
  std::vector<SimVariable> vars;
  try {
    const Json doc = parseJson(text);
    if (!doc.is_array()) throw std::runtime_error("not an array");
    for (const auto& item : doc) {
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("address") ||
          !item["address"].is_number_unsigned() || !item.contains("type") || !item["type"].is_string())
        throw std::runtime_error("an entry lacks name, address or type");
      SimVariable v;
      v.name = item["name"].get<std::string>();
      v.address = item["address"].get<uint64_t>();
      auto spec = parseTypeName(item["type"].get<std::string>());
      if (!spec) throw std::runtime_error("unknown type of " + v.name);
      v.type = *spec;
      // The optional keys keep the defaults of SimVariable when missing or of another type, so a
      // variable without "writable" counts as read-only.
      if (item.contains("writable") && item["writable"].is_boolean()) v.writable = item["writable"].get<bool>();
      if (item.contains("description") && item["description"].is_string())
        v.description = item["description"].get<std::string>();
      vars.push_back(std::move(v));
    }
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("unexpected variable list from tlk-sim: ") + e.what());
  }
  return vars;
}

SimBoard describeSimBoard(const std::string& exe, const std::string& board,
                          const std::vector<std::string>& options) {
  std::vector<std::string> args{"--describe"};
  args.insert(args.end(), options.begin(), options.end());
  const std::string text = runToEnd(exe, board, args, "--describe");
  try {
    const Json doc = parseJson(text);
    SimBoard b;
    b.description = text;
    b.name = doc.at("board").get<std::string>();
    b.memoryBase = doc.at("memory").at("base").get<uint64_t>();
    b.memorySize = doc.at("memory").at("size").get<uint64_t>();
    if (doc.contains("busWidth") && doc["busWidth"].is_number_unsigned())
      b.unitBytes = doc["busWidth"].get<unsigned>();
    return b;
  } catch (const std::exception& e) {
    throw ToolError(std::string("unexpected board description from tlk-sim: ") + e.what());
  }
}

std::string simFirmwarePath(const std::string& exe, const std::string& board) {
  std::string text;
  try {
    text = runToEnd(exe, board, {"--firmware"}, "--firmware");
  } catch (const ToolError&) {
    return "";  // no firmware for this board
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::unique_ptr<SimProcess> SimProcess::start(const std::string& exe, const std::string& board,
                                              const Secret* password, const std::vector<std::string>& options) {
  UniqueFd output;
  auto args = simArgs(exe, board);
  args.insert(args.end(), options.begin(), options.end());
  const pid_t pid = spawn(args, output, password ? password->c_str() : nullptr);
  std::unique_ptr<SimProcess> sim(new SimProcess(pid, std::move(output)));
  std::string text;
  const bool answered = readUntil(sim->m_output.get(), text, Clock::now() + kStartTimeout,
                                  [](const std::string& b) { return b.find('\n') != std::string::npos; });
  const size_t eol = text.find('\n');
  if (!answered || eol == std::string::npos) {
    const int status = reap(pid, std::chrono::milliseconds(200));
    if (status != -1) {
      sim->m_pid = -1;
      throwIfOptionRefused(status, board);
      throw ToolError("tlk-sim stopped before it was ready (" + describeStatus(status) + ")");
    }
    throw ToolError("tlk-sim did not report its device in time");
  }
  std::string device = text.substr(0, eol);
  while (!device.empty() && (device.back() == '\r' || device.back() == ' ')) device.pop_back();
  if (device.empty() || device[0] != '/') throw ToolError("tlk-sim reported no device path: '" + device + "'");
  sim->m_device = device;
  return sim;
}

SimProcess::~SimProcess() {
  if (m_pid > 0) stop(m_pid);
}

}  // namespace tlk
