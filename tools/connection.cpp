// Connection setup of the tool. Single-threaded.
#include "connection.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <vector>

#include "errors.h"
#include "interrupt.h"
#include "values.h"

namespace tlk {
namespace {

// Text of nothing but blanks gives an empty string. '\r' counts as a blank, so a configuration
// file with Windows line ends reads the same.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The device as the user named it, for messages.
std::string deviceName(const ConnectOptions& o, const TlkOpenFailure& f) {
  // Prefers the user's own wording, then the path in the library's record, then a neutral phrase,
  // so a message has a subject in each case.
  if (!o.device.empty()) return o.device;
  if (f.path[0] != '\0') return f.path;
  return "the device";
}

// Says what happened when the library could not open a serial device, and
// what to do about it, from the library's record of the cause.
[[noreturn]] void throwOpenFailure(TlkResult result, const ConnectOptions& o, int comNumber) {
  TlkOpenFailure f{};
  // A plug-in (a remote serial port) that failed says why in its own words.
  if (result != TLK_E_FAIL && TlkGetLastOpenFailure(&f) == TLK_S_OK && f.result == result && f.text[0] != '\0')
    throw LibraryError(result, "opening the connection", f.text);
  if (result != TLK_E_FAIL || TlkGetLastOpenFailure(&f) != TLK_S_OK || f.cause == TLK_OPENFAIL_NONE ||
      f.comNumber != comNumber)
    throw LibraryError(result, "opening the connection");
  const std::string device = deviceName(o, f);
  std::string what = "cannot open " + device;
  std::string hint;
  const std::string com = f.comNumber > 0 ? "COM" + std::to_string(f.comNumber) : "";
  char mappedPath[512];
  uint32_t source = 0;
  const bool unmapped = o.device.empty() && !o.sim && f.comNumber > 0 &&
                        TlkGetComPortDevice(f.comNumber, mappedPath, sizeof mappedPath, &source) == TLK_S_OK &&
                        source == TLK_COMSRC_DEFAULT;
  switch (f.cause) {
    case TLK_OPENFAIL_NOT_FOUND:
      what += ": no such device";
      if (unmapped) {
        what = com + " is not mapped to a device, and " + f.path + " (its default) does not answer";
        hint = "map " + com + " to your device: 'tlk ports map " + com +
               " /dev/ttyUSB0' (the settings store; --machine for every user), or the environment (export TLK_" +
               com + "=/dev/ttyUSB0), or name the device itself with -d /dev/ttyUSB0; "
               "'tlk ports' lists the serial devices";
      } else {
        hint = "check the name; 'tlk ports' lists the serial devices present";
      }
      break;
    case TLK_OPENFAIL_BUSY: {
      // The library names the process that holds the device's lock, and
      // every other process that has it open on its own: the far end of a
      // pseudo-terminal may be among those, and it is the board.
      const char* inUse = std::strstr(f.text, "the device is in use");
      what += ": " + std::string(inUse ? inUse : "the device is in use");
      const bool locked = std::strstr(f.text, "which holds its lock") != nullptr;
      const bool others = std::strstr(f.text, "also open in") != nullptr || std::strstr(f.text, "(open in") != nullptr;
      if (f.holderPid > 0 && locked) {
        hint = "end that program (kill " + std::to_string(f.holderPid) + ") or wait until it closes the device";
        if (others)
          hint += "; leave the others running: they only have it open (on a pseudo-terminal one of them is the "
                  "board's own end)";
      } else if (f.holderPid > 0) {
        hint = "close the device in that program, or end it once you know it is not the board's own end "
               "(kill " + std::to_string(f.holderPid) + ")";
      } else {
        hint = "another program has it open: close it there and try again";
      }
      break;
    }
    case TLK_OPENFAIL_ACCESS_DENIED:
      what += ": permission denied";
      if (f.group[0] != '\0') {
        what += std::string(" (the device belongs to group ") + f.group + ")";
        hint = std::string("join the group: sudo usermod -aG ") + f.group +
               " \"$USER\", then log in again (or run 'newgrp " + f.group + "')";
      } else {
        hint = "ask for read and write access to the device";
      }
      break;
    case TLK_OPENFAIL_NOT_A_TERMINAL:
      what += std::strstr(f.text, "directory") ? ": a directory, not a serial port" : ": not a serial port";
      hint = "name a serial device such as /dev/ttyUSB0 or /dev/ttyACM0; 'tlk ports' lists them";
      break;
    case TLK_OPENFAIL_SETTINGS:
      what += ": the device refuses " + std::to_string(o.baud) + " bit/s" +
              (o.line.any() ? " or the line settings" : "");
      hint = o.line.any() ? "choose a speed (-b) and line settings the device supports"
                          : "choose a speed the device supports with -b";
      break;
    default: {
      const char* colon = std::strstr(f.text, ": ");
      what += std::string(": ") + (colon ? colon + 2 : f.text);
      break;
    }
  }
  throw LibraryError(result, what, hint, true);
}

std::wstring loweredWide(std::wstring s) {
  for (wchar_t& ch : s)
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
  return s;
}

// Adds the reply timeout to a serial connect string: the fixed part of the
// read budget of each answer.
std::wstring withReplyTimeout(std::wstring connect, const ConnectOptions& o) {
  if (o.replyTimeoutMs < 0) return connect;
  if (connect.find(L"tmoRTC") != std::wstring::npos ||
      (!TLK_SUCCEEDED(TlkIsRS232ConnectString(connect.c_str(), nullptr, nullptr, nullptr)) &&
       loweredWide(connect).find(L"tmortc") != std::wstring::npos))
    throw UsageError("--reply-timeout and tmoRTC in the connect string say the same: give one of them");
  return connect + L";tmoRTC=" + std::to_wstring(o.replyTimeoutMs);
}

// A serial connect string of either form: the first field begins with
// RS232 (the COM-number form is also what TlkIsRS232ConnectString takes).
bool isSerialConnectString(const std::wstring& connect) {
  const size_t start = connect.find_first_not_of(L" \t\r\n\v\f");
  return start != std::wstring::npos && loweredWide(connect.substr(start, 5)) == L"rs232";
}

// The device path of a serial connect string that names one (device=PATH
// or port=/PATH); empty for the COM-number form.
std::string devicePathOf(const std::wstring& connect) {
  const std::wstring lower = loweredWide(connect);
  for (const wchar_t* key : {L"device", L"port"}) {
    size_t at = 0;
    while ((at = lower.find(key, at)) != std::wstring::npos) {
      size_t v = at + std::wcslen(key);
      const bool startsKey = at == 0 || lower[at - 1] == L';' || lower[at - 1] == L' ' || lower[at - 1] == L'\t';
      while (v < lower.size() && (lower[v] == L' ' || lower[v] == L'\t')) ++v;
      if (startsKey && v < lower.size() && lower[v] == L'=') {
        ++v;
        while (v < lower.size() && (lower[v] == L' ' || lower[v] == L'\t')) ++v;
        if (v < lower.size() && lower[v] == L'/') {
          std::wstring path = connect.substr(v, connect.find(L';', v) - v);
          while (!path.empty() && (path.back() == L' ' || path.back() == L'\t')) path.pop_back();
          return narrow(path);
        }
      }
      at += 1;
    }
  }
  return "";
}

}  // namespace

std::string configFilePath() {
  // A variable that is set but empty is treated as unset. Without XDG_CONFIG_HOME the path is
  // built from HOME, and without HOME from the current directory.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/tlk/config";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/tlk/config";
}

namespace {

std::string expandHome(const std::string& path) {
  if (path.compare(0, 2, "~/") != 0) return path;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + path.substr(1);
}

}  // namespace

ConfigSettings loadConfig(const std::string& profile) {
  const std::string path = configFilePath();
  std::ifstream in(path);
  if (!in) {
    if (!profile.empty()) throw UsageError("no profile '" + profile + "': there is no config file " + path);
    return {};
  }
  ConfigSettings top, chosen, ignored;  // every section is checked, one is kept
  ConfigSettings* current = &top;
  std::vector<std::string> profiles;
  bool found = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::string name = trim(line.substr(1, line.size() - 1 - (line.back() == ']' ? 1 : 0)));
      if (line.back() != ']' || name.empty()) throw UsageError(where + "expected [NAME] to start a profile");
      profiles.push_back(name);
      current = name == profile ? &chosen : &ignored;
      if (name == profile) found = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw UsageError(where + "expected KEY = VALUE");
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "device") {
      current->device = value;
    } else if (key == "baud") {
      uint64_t baud = 0;
      if (!tryParseUnsigned(value, baud) || baud == 0 || baud > 100000000)
        throw UsageError(where + "bad baud '" + value + "'");
      current->baud = static_cast<uint32_t>(baud);
    } else if (setLineSetting(current->line, key, value, where)) {
    } else if (key == "elf") {
      current->elf = expandHome(value);
    } else if (key == "password-file") {
      current->passwordFile = expandHome(value);
    } else {
      throw UsageError(where + "unknown key '" + key +
                       "' (device, baud, data-bits, parity, stop-bits, flow, dtr, rts, elf, password-file; "
                       "[NAME] for a profile)");
    }
  }
  if (profile.empty()) {
    top.source = path;
    return top;
  }
  if (!found) {
    std::string list;
    for (const auto& p : profiles) list += (list.empty() ? "" : ", ") + p;
    throw UsageError("no profile '" + profile + "' in " + path +
                     (list.empty() ? " (it has no [NAME] sections)" : " (profiles: " + list + ")"));
  }
  chosen.source = path + " [" + profile + "]";
  return chosen;
}

bool applyDefaultDevice(ConnectOptions& options) {
  const ConfigSettings& config = options.config;
  const char* env = std::getenv("TLK_DEVICE");
  const bool fromConfig = !config.device.empty() && (!options.profile.empty() || !env || !*env);
  if (!fromConfig && env && *env) {
    options.device = env;
    options.defaultSource = "TLK_DEVICE";
    return true;
  }
  if (!fromConfig) return false;
  options.device = config.device;
  if (config.baud != 0 && !options.baudGiven) options.baud = config.baud;
  options.line.fillFrom(config.line);
  options.defaultSource = config.source;
  return true;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  std::mbstate_t state{};
  char piece[MB_LEN_MAX];
  for (wchar_t c : text) {
    const size_t n = std::wcrtomb(piece, c, &state);
    if (n == static_cast<size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
    } else {
      out.append(piece, n);
    }
  }
  return out;
}

void throwIfSettingsDamaged(TlkResult code, const std::string& doing) {
  TlkOpenFailure f{};
  if (TlkGetLastOpenFailure(&f) != TLK_S_OK || f.cause != TLK_OPENFAIL_SETTINGS_DAMAGED) return;
  const std::string file = f.path[0] != '\0' ? f.path : "a settings file";
  throw LibraryError(code, doing + ": " + file + " is damaged or not a settings database",
                     "tlk leaves it as it is: move it away to start afresh (the names saved in it are lost)", true);
}

bool resolveNamedConnection(const std::wstring& connect, NamedTarget* target) {
  auto plain = [](const std::wstring& s) {
    TlkGuid clsid{};
    return TLK_SUCCEEDED(TlkIsRS232ConnectString(s.c_str(), nullptr, nullptr, nullptr)) || isSerialConnectString(s) ||
           TLK_SUCCEEDED(TlkIsPluginConnectString(s.c_str(), &clsid, nullptr));
  };
  if (plain(connect)) return false;
  std::wstring current = connect;
  std::string chain;
  for (int depth = 0; depth < 10; ++depth) {
    const std::string first = narrow(current.substr(0, current.find(L';')));
    int size = 0;
    TlkResult hr = TlkIsNamedConnection(current.c_str(), nullptr, nullptr, &size);
    std::vector<wchar_t> buffer(static_cast<size_t>(size > 0 ? size : 1));
    if (TLK_SUCCEEDED(hr) && size > 0) hr = TlkIsNamedConnection(current.c_str(), nullptr, buffer.data(), &size);
    if (TLK_FAILED(hr) || size <= 0) {
      const std::string context = depth == 0 ? "opening " + first : "opening " + chain;
      throwIfSettingsDamaged(TLK_E_CONNECT_STRING, context);
      if (depth == 0)
        throw LibraryError(TLK_E_CONNECT_STRING,
                           "'" + narrow(connect) + "' is neither a saved connection nor a connect string",
                           "'tlk conn list' shows the saved names; a connect string starts with RS232; or a "
                           "plug-in's ID, e.g. \"RS232;port=COM1;speed=115200\"",
                           true);
      throw LibraryError(TLK_E_CONNECT_STRING,
                         "the connection " + chain + " names '" + first +
                             "', which is neither a saved connection nor a connect string",
                         "'tlk conn show NAME' shows what a name stands for", true);
    }
    chain += (chain.empty() ? "" : " -> ") + first;
    current = buffer.data();
    if (plain(current)) {
      target->chain = chain;
      target->stored = current;
      return true;
    }
  }
  throw LibraryError(TLK_E_CONNECT_STRING, "the connection " + chain + " names names more than ten deep",
                     "a name that names itself loops: 'tlk conn show NAME' shows what each stands for", true);
}

// Converts in two passes: the call without a destination only counts the wide characters, the
// second one fills a string of that size. The bytes are read in the current locale's encoding, so
// the locale must be set beforehand for anything beyond ASCII.
std::wstring widen(const std::string& text) {
  std::mbstate_t state{};
  const char* src = text.c_str();
  const size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
  if (n == static_cast<size_t>(-1)) throw UsageError("the connect string is not valid text in this locale");
  std::wstring out(n, L'\0');
  // The second pass must begin at the first byte and in the initial conversion state again. Its
  // limit n leaves out the terminator, which std::wstring supplies itself.
  src = text.c_str();
  state = std::mbstate_t{};
  std::mbsrtowcs(out.data(), &src, n, &state);
  return out;
}

const SimVariable* SimVariables::find(const std::string& name) {
  if (!m_options.sim)
    throw UsageError("'" + name + "' is not a number; variable names come from the firmware's ELF file: "
                     "--elf FILE or TLK_ELF=FILE (--sim has its own)");
  if (!m_loaded) {
    m_vars = listSimVariables(findSimExecutable(), m_options.board);
    m_loaded = true;
  }
  for (const auto& v : m_vars)
    if (v.name == name) return &v;
  return nullptr;
}

std::unique_ptr<Connection> Connection::open(const ConnectOptions& options, const std::string& interruptDocument) {
  // The password serves this one opening (tlk-sim's board, authentication):
  // let go of on every way out.
  struct ReleasePassword {
    const Password& password;
    ~ReleasePassword() { password.release(); }
  } releasePassword{options.password};
  std::unique_ptr<Connection> c(new Connection(options));
  c->m_interruptDocument = interruptDocument;
  std::wstring connect;
  if (options.sim) {
    // A protected virtual board is protected by the password tlk was given,
    // handed over in tlk-sim's environment (never on its command line).
    const bool protectedBoard = options.board == kProtectedSimBoard;
    if (protectedBoard && !options.password.secret)
      throw UsageError("the " + options.board +
                       " board needs a password: --password-file FILE or TLK_PASSWORD (or --password TEXT)");
    c->m_sim = SimProcess::start(findSimExecutable(), options.board,
                                 protectedBoard ? options.password.secret.get() : nullptr, options.simOptions);
    c->m_devicePath = c->m_sim->devicePath();
    connect = deviceConnectString(c->m_sim->devicePath(), options.baud, options.line);
  } else if (!options.device.empty()) {
    // Relative to the working folder, links kept: a by-id link is followed
    // anew on every open, so that a device that comes back is found again.
    c->m_devicePath = std::filesystem::absolute(options.device).lexically_normal().string();
    connect = deviceConnectString(c->m_devicePath, options.baud, options.line);
  } else if (!options.connect.empty()) {
    connect = widen(options.connect);
  } else {
    throw UsageError("no connection given: use -c STRING, -d DEVICE or --sim (or set TLK_DEVICE)");
  }
  // A saved connection opens by its name, as the library follows it; its
  // failures are explained as those of the string it stands for.
  NamedTarget named;
  const bool isNamed = !options.connect.empty() && resolveNamedConnection(connect, &named);
  const std::wstring& target = isNamed ? named.stored : connect;
  int comNumber = 0;
  const bool comForm = TLK_SUCCEEDED(TlkIsRS232ConnectString(target.c_str(), &comNumber, nullptr, nullptr));
  const bool serial = comForm || isSerialConnectString(target);
  if (!comForm) comNumber = 0;  // a device named by its path
  if (serial && options.replyTimeoutMs >= 0) connect = withReplyTimeout(target, options);
  else if (options.replyTimeoutMs >= 0)
    throw UsageError("--reply-timeout needs a serial connection (-d, --sim or an RS232 connect string)");
  if (serial && c->m_devicePath.empty()) c->m_devicePath = devicePathOf(target);
  c->m_connect = connect;
  c->m_comNumber = comNumber;
  c->m_serial = serial;
  const TlkResult opened = TlkOpenComEx(&c->m_handle, connect.c_str());
  if (TLK_FAILED(opened)) {
    if (!isNamed) throwOpenFailure(opened, options, serial ? comNumber : -1);
    try {
      throwOpenFailure(opened, options, serial ? comNumber : -1);
    } catch (const LibraryError& e) {
      const std::string which = "the connection " + named.chain + " (" + narrow(named.stored) + ")";
      if (e.explained()) throw LibraryError(e.code(), which + ": " + e.what(), e.hint(), true);
      throw LibraryError(e.code(), "opening " + which, e.hint());
    }
  }
  if (serial && c->m_devicePath.empty()) {
    char path[512];
    if (TlkGetComPortDevice(comNumber, path, sizeof path, nullptr) == TLK_S_OK) c->m_devicePath = path;
  }
  c->m_device = c->currentDevice();
  c->detect();
  c->authenticate();
  return c;
}

void Connection::authenticate() {
  const Password& password = m_options.password;
  if (!password.secret) return;
  if (stopRequested()) throw Interrupted("interrupted before authenticating");
  uint8_t answer = 0;
  const TlkResult r =
      call([&] { return TlkAuthenticate(m_handle, password.secret->c_str(), password.level, &answer); });
  if (TLK_SUCCEEDED(r)) return;
  // TLK_PASSWORD set for every target stays unused on targets without
  // authentication; a password named on the command line must be used.
  if (r == TLK_E_V4_ONLY && password.source == PasswordSource::Environment) return;
  const std::string context = "authenticating at access level " + std::to_string(password.level);
  std::string hint;
  if (r == TLK_E_PASSWORD_INVALID)
    hint = "the target refused the password from " + password.origin() + ": check it (and --level)";
  else if (r == TLK_E_V4_ONLY)
    hint = "only V4 targets take a password: leave out " + password.origin();
  else
    hint = explain(r);
  throw LibraryError(r, context, hint);
}

// Fills m_info or throws. The stop flag is tested on both sides of the exchange, because a Ctrl-C
// may come before the special handler is in place or be noticed only afterwards.
void Connection::detect() {
  if (stopRequested()) throw Interrupted("interrupted before detecting the target");
  TlkResult r;
  {
    // Detection keeps nothing and may take several exchanges of the reply
    // timeout each: Ctrl-C ends it at once.
    ExitOnSignal exitOnCtrlC(findOwnDescriptor(m_devicePath), "tlk: interrupted while detecting the target\n",
                             m_interruptDocument);
    r = call([&] { return TlkDetect(m_handle, &m_info); });
  }
  // An interruption takes precedence over the result, even if the target was detected.
  if (stopRequested()) throw Interrupted("interrupted while detecting the target");
  if (TLK_SUCCEEDED(r)) return;
  if (r != TLK_E_CANT_DETECT) throw LibraryError(r, "detecting the target", explain(r));
  // Silence and a garbled answer end the same way in detection: ask once
  // more for the board information to tell which it was.
  uint8_t reply[64];
  // Sent directly and not through call(), so there are no retries. Its outcome only selects the
  // hint: the error thrown is still the one from detection.
  const TlkResult probe = TlkSendRecvPacket(m_handle, 0xC0, nullptr, 0, reply, 35, 0);
  if (probe == TLK_E_RESPONSE_CHECKSUM || probe == TLK_E_RESPONSE || probe == TLK_E_RESPONSE_OVERFLOW) {
    throw LibraryError(r, "detecting the target",
                       "something answers, but with " +
                           std::string(probe == TLK_E_RESPONSE_CHECKSUM ? "bad check values" : "garbled answers") +
                           " (" + messageText(probe) + "): check the speed (-b), the cable and noise on the line");
  }
  throw LibraryError(r, "detecting the target", explain(r));
}

Connection::DeviceId Connection::currentDevice() const {
  std::string path = m_devicePath;
  if (m_comNumber > 0 && m_options.device.empty()) {  // a COM mapping may have been changed
    char mapped[512];
    if (TlkGetComPortDevice(m_comNumber, mapped, sizeof mapped, nullptr) == TLK_S_OK) path = mapped;
  }
  DeviceId id;
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    id.present = true;
    id.rdev = static_cast<unsigned long long>(st.st_rdev);
  }
  return id;
}

bool Connection::reopen() {
  if (!currentDevice().present) return false;
  TlkHandle handle = nullptr;
  if (TLK_FAILED(TlkOpenComEx(&handle, m_connect.c_str()))) return false;
  TlkBoardInfo info{};
  if (TLK_FAILED(TlkDetect(handle, &info))) {
    TlkCloseCom(handle);
    return false;
  }
  m_handle = handle;
  m_info = info;
  m_device = currentDevice();
  return true;
}

bool Connection::reconnect(TlkResult code) {
  if (!m_serial || m_devicePath.empty()) return false;
  const bool lineLost = code == TLK_E_PORT_WRITE || code == TLK_E_RESPONSE_TIMEOUT || code == TLK_E_CANT_DETECT ||
                        code == TLK_E_RESPONSE || code == TLK_E_RESPONSE_CHECKSUM;
  if (!lineLost) return false;
  // A silent or noisy target on a device that is still there is not a
  // device that went away: that failure stays the command's.
  if (code != TLK_E_PORT_WRITE && currentDevice() == m_device) return false;
  std::fprintf(stderr, "tlk: %s: device gone: waiting for it to return (Ctrl-C ends)\n", m_devicePath.c_str());
  std::fflush(stderr);
  TlkCloseCom(m_handle);
  m_handle = nullptr;
  while (true) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!stopRequested() && std::chrono::steady_clock::now() < until) {
      timespec ts{0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);  // EINTR: the loop checks the flag
    }
    if (stopRequested()) throw Interrupted("interrupted while waiting for the device to return");
    if (reopen()) break;
  }
  authenticate();
  std::fprintf(stderr, "tlk: %s: device back: carrying on\n", m_devicePath.c_str());
  std::fflush(stderr);
  return true;
}

// Returns false for a real target. Both outputs are written only after the description has
// arrived, so on failure the caller's values stay as they were.
bool Connection::simMemory(uint64_t* base, uint64_t* size) const {
  if (!m_sim) return false;
  try {
    const SimBoard board = describeSimBoard(findSimExecutable(), m_options.board);
    *base = board.memoryBase;
    *size = board.memorySize;
    return true;
  } catch (const std::exception&) {
    return false;  // only a detail of a message
  }
}

// True for silence, damaged or garbled traffic and a failed port write. A target that understood
// the request and refused it, as with TLK_E_AUTH_NEEDED, gives false.
bool Connection::isLineFailure(TlkResult r) {
  return r == TLK_E_RESPONSE_TIMEOUT || r == TLK_E_RESPONSE_CHECKSUM || r == TLK_E_RESPONSE ||
         r == TLK_E_RESPONSE_OVERFLOW || r == TLK_E_COMMAND_CHECKSUM || r == TLK_E_CANT_DETECT ||
         r == TLK_E_PORT_WRITE;
}

std::string Connection::explain(TlkResult code) const {
  const std::string where = !m_options.device.empty() ? " on " + m_options.device : "";
  switch (code) {
    case TLK_E_RESPONSE_TIMEOUT:
    case TLK_E_CANT_DETECT:
      return "no answer from a target" + where + " at " + std::to_string(m_options.baud) +
             " bit/s: check the device, the speed and the cable; a slow target needs a longer --reply-timeout MS" +
             (m_options.retries == 0 ? ", a noisy line --retries N" : "");
    case TLK_E_RESPONSE_CHECKSUM:
      return "the answer arrived damaged: check the speed (-b), the cable and noise on the line; a target that answers "
             "late holds the next calls back until its answer came (--reply-timeout MS waits longer)";
    case TLK_E_COMMAND_CHECKSUM:
      return "the target received a damaged request: check the speed (-b), the cable and noise on the line";
    case TLK_E_INVALID_BUFFER: {
      std::string text = "the address range lies outside the target's memory";
      uint64_t base = 0, size = 0;
      if (simMemory(&base, &size) && size > 0)
        text += " (the board's memory is " + formatAddress(base) + " to " + formatAddress(base + size - 1) +
                (m_info.busWidth > 1 ? " in units of " + std::to_string(m_info.busWidth) + " bytes" : "") + ")";
      return text;
    }
    case TLK_E_INVALID_COMMAND:
      return "the target does not know or refuses this command";
    case TLK_E_INVALID_SIZE:
    case TLK_E_COMMAND_TOO_LONG:
      return "the size does not fit the target's command buffer ('tlk info' shows its size)";
    case TLK_E_SIZE_BUS_WIDTH:
      return "the size must be a whole number of address units ('tlk info' shows the bus width)";
    case TLK_E_AUTH_NEEDED:
      return "the target is protected: authenticate with --password-file FILE or TLK_PASSWORD (and --level N)";
    case TLK_E_ADDR32_NOT_SUPPORTED:
      return "this target's protocol version has no 32-bit addresses: use addresses below 0x10000";
    default:
      return "";
  }
}

Connection::~Connection() {
  // m_handle is null after a reconnection that was interrupted.
  if (m_handle) TlkCloseCom(m_handle);
}

}  // namespace tlk
