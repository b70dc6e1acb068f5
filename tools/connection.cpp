// Connection setup of the tool. Single-threaded: setenv() is only safe here
// because the tool starts no threads.
#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "errors.h"

namespace tlk {
namespace {

constexpr int kMaxComNumber = 4096;

// Why `device` could not be opened as a serial port, for the error report:
// the system's reason, or that it is not a terminal device. Opens it only
// after the library failed to.
std::string whyNotASerialPort(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const bool terminal = isatty(fd) == 1;
  ::close(fd);
  return terminal ? "" : "not a serial port";
}

}  // namespace

int mapDeviceToComNumber(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0)
    throw ToolError("cannot use device " + device + ": " + std::strerror(errno));
  if (!S_ISCHR(st.st_mode))
    throw ToolError("cannot use device " + device + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "not a device") +
                    ", not a serial port");
  int firstFree = 0;
  for (int n = 1; n <= kMaxComNumber; ++n) {
    const std::string name = "TLK_COM" + std::to_string(n);
    const char* value = std::getenv(name.c_str());
    if (value && device == value) return n;
    if (!value && firstFree == 0) firstFree = n;
  }
  if (firstFree == 0) throw ToolError("no free COM number to map " + device + " to");
  const std::string name = "TLK_COM" + std::to_string(firstFree);
  if (setenv(name.c_str(), device.c_str(), 1) != 0)
    throw ToolError("cannot set " + name + ": " + std::strerror(errno));
  return firstFree;
}

std::wstring serialConnectString(int comNumber, uint32_t baud) {
  return L"RS232;port=COM" + std::to_wstring(comNumber) + L";speed=" + std::to_wstring(baud);
}

std::wstring widen(const std::string& text) {
  std::mbstate_t state{};
  const char* src = text.c_str();
  const size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
  if (n == static_cast<size_t>(-1)) throw UsageError("the connect string is not valid text in this locale");
  std::wstring out(n, L'\0');
  src = text.c_str();
  state = std::mbstate_t{};
  std::mbsrtowcs(out.data(), &src, n, &state);
  return out;
}

const SimVariable* SimVariables::find(const std::string& name) {
  if (!m_options.sim)
    throw UsageError("'" + name + "' is not a number; variable names can be used with --sim");
  if (!m_loaded) {
    m_vars = listSimVariables(findSimExecutable(), m_options.board);
    m_loaded = true;
  }
  for (const auto& v : m_vars)
    if (v.name == name) return &v;
  return nullptr;
}

std::unique_ptr<Connection> Connection::open(const ConnectOptions& options) {
  std::unique_ptr<Connection> c(new Connection());
  std::wstring connect;
  if (options.sim) {
    c->m_sim = SimProcess::start(findSimExecutable(), options.board);
    connect = serialConnectString(mapDeviceToComNumber(c->m_sim->devicePath()), options.baud);
  } else if (!options.device.empty()) {
    connect = serialConnectString(mapDeviceToComNumber(options.device), options.baud);
  } else if (!options.connect.empty()) {
    connect = widen(options.connect);
  } else {
    throw UsageError("no connection given: use -c STRING, -d DEVICE or --sim");
  }
  const TlkResult opened = TlkOpenComEx(&c->m_handle, connect.c_str());
  if (TLK_FAILED(opened) && !options.device.empty()) {
    const std::string why = whyNotASerialPort(options.device);
    throw LibraryError(opened, "opening " + options.device + (why.empty() ? "" : " (" + why + ")"));
  }
  check(opened, "opening the connection");
  return c;
}

Connection::~Connection() {
  if (m_handle) TlkCloseCom(m_handle);
}

}  // namespace tlk
