// The ports command: the serial devices of the machine (through
// libserialport, for the listing only), their stable /dev/serial/by-id
// names, USB identity, the COM numbers that name them (from the library:
// TLK_COM<n>, the user's or the machine's settings store, the default
// /dev/ttyS<n-1>), and which are busy; every mapping, also of a device
// that is not there now. `ports map COMn PATH` and `ports unmap COMn` write
// the settings store through the library (--machine: the machine's).
// It opens no device: busy means another process has it open, as /proc
// shows (processes of other users only when run as root). Single-threaded.
#include <dirent.h>
#include <libserialport.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "connection.h"
#include "errors.h"
#include "json.h"
#include "serve/status_query.h"
#include "serve/token.h"

namespace tlk {
namespace {

struct ComName {
  int number;
  const char* source;  // "environment", "settings", "default"
  const char* scope;   // of "settings": "user" or "machine"; else ""
  std::string path;    // as mapped (a link is not followed)
  std::string label() const {  // where the mapping comes from, for people
    if (std::strcmp(source, "environment") == 0) return "TLK_COM" + std::to_string(number);
    if (std::strcmp(source, "settings") == 0) return std::string(scope) + "'s store";
    return "default";
  }
};

// One row of the listing, filled completely before either output form is written. Empty strings,
// vid -1 and holderPid 0 mean "not known" or "none", and the output code tests for exactly these
// values.
struct PortInfo {
  std::string path;
  std::string byId;
  std::string transport;
  int vid = -1, pid = -1;
  std::string manufacturer, product, serial, description;
  std::vector<ComName> comNumbers;
  int holderPid = 0;
  std::string holderName;
};

// libserialport returns null for a string it does not have, and building a std::string from null
// is undefined, so null becomes the empty string here.
std::string text(const char* s) { return s ? s : ""; }

// Follows symbolic links so that two names of one device compare equal as map keys. A path that
// cannot be resolved, such as one that does not exist, is returned as given.
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// /dev/serial/by-id: stable names of USB serial devices, by the device they
// point at.
std::map<std::string, std::string> byIdNames() {
  // Maps the device's real path to its link. If the directory is missing the map stays empty, and
  // if two links lead to one device the link read last is kept.
  std::map<std::string, std::string> names;
  const std::string dir = "/dev/serial/by-id";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string link = dir + "/" + e->d_name;
      names[realPath(link)] = link;
    }
    ::closedir(d);
  }
  return names;
}

// How far ports looks for COM numbers that name a device.
constexpr int kHighestComNumber = 64;

// The COM numbers that name each device, as the library maps them (the
// environment, then the settings store, then /dev/ttyS<n-1>).
std::map<std::string, std::vector<ComName>> comMappings() {
  std::map<std::string, std::vector<ComName>> map;
  for (int n = 1; n <= kHighestComNumber; ++n) {
    char path[512];
    uint32_t source = 0;
    if (TlkGetComPortDevice(n, path, sizeof path, &source) != TLK_S_OK) continue;
    const char* from = source == TLK_COMSRC_ENVIRONMENT ? "environment"
                       : source == TLK_COMSRC_SETTINGS  ? "settings"
                                                        : "default";
    const char* scope = "";
    if (source == TLK_COMSRC_SETTINGS) {
      char stored[512];
      scope = TlkGetComPortMapping(n, TLK_NAMEDCONN_USER, stored, sizeof stored) == TLK_S_OK ? "user" : "machine";
    }
    map[realPath(path)].push_back({n, from, scope, path});
  }
  return map;
}

// The first process that has the character device open, or 0.
int findHolder(const std::string& path, std::string* name) {
  // The search compares device numbers (st_rdev), not paths, so a process that opened the device
  // through another name is found too.
  struct stat dev {};
  if (::stat(path.c_str(), &dev) != 0 || !S_ISCHR(dev.st_mode)) return 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (found == 0) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only the numeric entries of /proc are processes. A name such as "self" parses as 0 and is
    // skipped, and so is one with anything after the digits.
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    // The open fails for processes whose descriptors may not be read or that have just ended. They
    // count as not holding the device.
    if (DIR* fds = ::opendir(fdDir.c_str())) {
      while (const dirent* f = ::readdir(fds)) {
        struct stat st {};
        // stat follows the descriptor's link to the open file itself, which gives the device
        // number to compare.
        if (f->d_name[0] != '.' && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == dev.st_rdev) {
          // The break leaves only the descriptor loop. The non-zero found then ends the outer
          // loop, and both directories are closed on the way out.
          found = static_cast<int>(pid);
          break;
        }
      }
      ::closedir(fds);
    }
  }
  ::closedir(proc);
  // The process may end between the search and this read. The pid is still returned then, with an
  // empty name.
  if (found) {
    std::ifstream comm("/proc/" + std::to_string(found) + "/comm");
    std::getline(comm, *name);
  }
  return found;
}

// "COM3" (any case) to 3; 0 when it is no COM name.
int comNumberOf(const std::string& text) {
  if (text.size() < 4 || (text.compare(0, 3, "COM") != 0 && text.compare(0, 3, "com") != 0)) return 0;
  long n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || n > 1000000) return 0;
    n = n * 10 + (text[i] - '0');
  }
  return static_cast<int>(n);
}

class PortsCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ACTION", m_words,
                   "map COMn PATH: COMn opens PATH (e.g. a /dev/serial/by-id link); unmap COMn: no longer; "
                   "none: list the ports and mappings")
        ->expected(0, 3)
        ->type_name("map COMn PATH | unmap COMn");
    cmd.add_flag("-a,--all", m_all, "Also list native serial ports that have no hardware behind them");
    cmd.add_flag("--machine", m_machine, "map and unmap in the machine's settings (for every user) instead of yours");
    cmd.add_option("--server", m_server,
                   "List the boards a tlk serve shares instead: HOST or HOST:PORT (default port 7410), with "
                   "their clients, feature locks and exchanges per second")
        ->type_name("HOST[:PORT]");
    cmd.add_option("--token-file", m_tokenFile,
                   "The server's token for --server (default $TLK_SERVE_TOKEN, else the token file the server "
                   "wrote for its port)")
        ->type_name("FILE");
  }
  void check(CheckContext&) override {
    if (!m_server.empty() && (!m_words.empty() || m_machine || m_all))
      throw UsageError("--server lists a server's boards: it goes with no action, -a or --machine");
    if (m_words.empty()) {
      if (m_machine) throw UsageError("--machine goes with map or unmap");
      return;
    }
    const std::string& action = m_words[0];
    if (action != "map" && action != "unmap")
      throw UsageError("unknown ports action '" + action + "': map COMn PATH or unmap COMn");
    const size_t want = action == "map" ? 3 : 2;
    if (m_words.size() != want)
      throw UsageError(action == "map" ? "usage: tlk ports map COMn PATH [--machine]"
                                       : "usage: tlk ports unmap COMn [--machine]");
    m_number = comNumberOf(m_words[1]);
    if (m_number < 1) throw UsageError("bad COM port '" + m_words[1] + "': use COMn, e.g. COM3");
    if (m_all) throw UsageError("-a goes with the listing, not with " + action);
  }
  bool needsTarget() const override { return false; }
  void run(CommandContext& ctx) override;

private:
  void map(CommandContext& ctx);
  void unmap(CommandContext& ctx);
  void listServer(CommandContext& ctx);
  std::string scopeName() const { return m_machine ? "the machine's store" : "the user's store"; }

  bool m_all = false;
  bool m_machine = false;
  std::string m_server;
  std::string m_tokenFile;
  std::vector<std::string> m_words;
  int m_number = 0;
};

// Says why a settings-store call failed, and what to do.
[[noreturn]] void throwStoreFailure(TlkResult hr, const std::string& doing, bool machine) {
  throwIfSettingsDamaged(hr, doing);
  if (hr == TLK_E_ACCESSDENIED)
    throw LibraryError(hr, doing, machine ? "the machine's settings need root: run it with sudo, or map for "
                                            "yourself without --machine"
                                          : "check that the settings folder can be written");
  throw LibraryError(hr, doing);
}

void PortsCommand::map(CommandContext& ctx) {
  const std::string com = "COM" + std::to_string(m_number);
  // Absolute, links kept: a by-id link is followed on every open, so that
  // the number finds the adapter wherever it re-enumerates.
  const std::string path = std::filesystem::absolute(m_words[2]).lexically_normal().string();
  const TlkResult hr = TlkSetComPortMapping(m_number, m_machine ? TLK_NAMEDCONN_MACHINE : TLK_NAMEDCONN_USER,
                                            path.c_str());
  if (hr == TLK_E_INVALIDARG)
    throw UsageError("cannot map " + com + " to '" + path + "': a path of at most 255 bytes without control characters");
  if (TLK_FAILED(hr)) throwStoreFailure(hr, "mapping " + com, m_machine);
  std::vector<std::string> notes;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) notes.push_back(path + " does not exist now; " + com + " opens it once it does");
  const std::string env = "TLK_" + com;
  const char* set = std::getenv(env.c_str());
  if (set && *set) notes.push_back(env + "=" + set + " in the environment comes first");
  if (m_machine) {
    char mine[512];
    if (TlkGetComPortMapping(m_number, TLK_NAMEDCONN_USER, mine, sizeof mine) == TLK_S_OK)
      notes.push_back("your own mapping to " + std::string(mine) + " comes first for you");
  }
  if (ctx.json) {
    Json j = ctx.document();
    j["com"] = com;
    j["path"] = path;
    j["scope"] = m_machine ? "machine" : "user";
    j["notes"] = notes;
    printDocument(j);
    return;
  }
  std::printf("%s -> %s (%s)\n", com.c_str(), path.c_str(), scopeName().c_str());
  for (const auto& n : notes) std::fprintf(stderr, "tlk: note: %s\n", n.c_str());
}

void PortsCommand::unmap(CommandContext& ctx) {
  const std::string com = "COM" + std::to_string(m_number);
  const int32_t scope = m_machine ? TLK_NAMEDCONN_MACHINE : TLK_NAMEDCONN_USER;
  char old[512] = "";
  TlkResult hr = TlkGetComPortMapping(m_number, scope, old, sizeof old);
  if (hr == TLK_E_FAIL) {
    char other[512];
    const bool elsewhere =
        TlkGetComPortMapping(m_number, m_machine ? TLK_NAMEDCONN_USER : TLK_NAMEDCONN_MACHINE, other, sizeof other) ==
        TLK_S_OK;
    throw LibraryError(TLK_E_FAIL, com + " is not mapped in " + scopeName(),
                       elsewhere ? std::string("it is mapped in ") + (m_machine ? "the user's" : "the machine's") + " (to " +
                                       other + ")" + (m_machine ? ": leave out --machine" : ": add --machine")
                                 : "'tlk ports' lists the mappings",
                       true);
  }
  if (TLK_FAILED(hr)) throwStoreFailure(hr, "reading the mapping of " + com, m_machine);
  hr = TlkDeleteComPortMapping(m_number, scope);
  if (TLK_FAILED(hr)) throwStoreFailure(hr, "unmapping " + com, m_machine);
  if (ctx.json) {
    Json j = ctx.document();
    j["com"] = com;
    j["path"] = old;
    j["scope"] = m_machine ? "machine" : "user";
    printDocument(j);
    return;
  }
  std::printf("%s no longer maps to %s (%s)\n", com.c_str(), old, scopeName().c_str());
}

void PortsCommand::listServer(CommandContext& ctx) {
  std::string host;
  uint16_t port = 0;
  serve::splitServer(m_server, &host, &port);
  std::string token;
  if (!m_tokenFile.empty()) {
    token = serve::readTokenFile(m_tokenFile);
  } else if (const char* env = std::getenv("TLK_SERVE_TOKEN"); env != nullptr && *env != '\0') {
    token = env;
  } else {
    const std::string path = serve::tokenFilePath(port);
    if (path.empty()) throw UsageError("no token for --server: give --token-file FILE");
    token = serve::readTokenFile(path);
  }
  const Json status = serve::queryStatus(host, port, token);
  std::fill(token.begin(), token.end(), '\0');
  if (ctx.json) {
    Json j = ctx.document();
    j["server"] = host + ":" + std::to_string(port);
    j["boards"] = status.value("boards", Json::array());
    j["clients"] = status.value("clients", Json::array());
    printDocument(j);
    return;
  }
  static const char* const kFeatures[] = {"memory", "scope", "recorder", "appcmd", "4", "sfio", "pipe"};
  for (const Json& b : status.value("boards", Json::array())) {
    std::printf("COM%d  %s", b.value("com", 0), b.value("line", std::string()).c_str());
    if (!b.value("enabled", false)) {
      std::printf("  disabled: %s\n", b.value("disabled", std::string()).c_str());
      continue;
    }
    std::printf("  %u bit/s  %u client(s)%s  %u exchanges/s\n", b.value("speed", 0u), b.value("clients", 0u),
                b.value("exclusive", false) ? " (exclusive)" : "", b.value("exchangesPerSecond", 0u));
    for (const Json& l : b.value("locks", Json::array())) {
      const int f = l.value("feature", 0);
      std::printf("    %s locked by client %llu\n", f >= 0 && f <= 6 ? kFeatures[f] : "?",
                  static_cast<unsigned long long>(l.value("client", 0ull)));
    }
  }
}

void PortsCommand::run(CommandContext& ctx) {
  if (!m_server.empty()) return listServer(ctx);
  if (!m_words.empty()) {
    if (m_words[0] == "map") map(ctx);
    else unmap(ctx);
    return;
  }
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) throw ToolError("cannot list the serial ports");
  const auto ids = byIdNames();
  const auto coms = comMappings();
  std::vector<PortInfo> ports;
  std::set<std::string> shown;  // the devices listed (their real paths)
  for (sp_port** p = list; *p; ++p) {
    PortInfo info;
    info.path = text(sp_get_port_name(*p));
    info.description = text(sp_get_port_description(*p));
    switch (sp_get_port_transport(*p)) {
      case SP_TRANSPORT_USB: {
        info.transport = "usb";
        int vid = 0, pid = 0;
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          info.vid = vid;
          info.pid = pid;
        }
        info.manufacturer = text(sp_get_port_usb_manufacturer(*p));
        info.product = text(sp_get_port_usb_product(*p));
        info.serial = text(sp_get_port_usb_serial(*p));
        break;
      }
      case SP_TRANSPORT_BLUETOOTH: info.transport = "bluetooth"; break;
      default: info.transport = "native"; break;
    }
    const std::string real = realPath(info.path);
    if (auto it = ids.find(real); it != ids.end()) info.byId = it->second;
    bool mapped = false;
    shown.insert(real);
    if (auto it = coms.find(real); it != coms.end()) {
      info.comNumbers = it->second;
      for (const auto& c : info.comNumbers) mapped = mapped || std::strcmp(c.source, "default") != 0;
    }
    info.holderPid = findHolder(info.path, &info.holderName);
    // A native port without hardware reports no description beyond its name.
    const bool bare = info.transport == "native" && info.holderPid == 0 &&
                      (info.description.empty() || info.description == info.path.substr(5));
    if (bare && !m_all && !mapped) continue;
    ports.push_back(std::move(info));
  }
  sp_free_port_list(list);
  // Mappings of devices not listed (gone, or no serial port libserialport
  // knows, such as a pseudo-terminal), the default ones aside.
  std::vector<ComName> elsewhere;
  for (const auto& [real, names] : coms) {
    if (shown.count(real) == 0)
      for (const auto& c : names)
        if (std::strcmp(c.source, "default") != 0) elsewhere.push_back(c);
  }
  std::sort(elsewhere.begin(), elsewhere.end(), [](const ComName& a, const ComName& b) { return a.number < b.number; });

  if (ctx.json) {
    Json j = ctx.document();
    Json arr = Json::array();
    for (const auto& p : ports) {
      Json e = Json::object();
      e["path"] = p.path;
      e["byId"] = p.byId.empty() ? Json(nullptr) : Json(p.byId);
      e["transport"] = p.transport;
      if (p.vid >= 0) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", p.vid, p.pid);
        e["usb"] = {{"id", id}, {"vid", p.vid}, {"pid", p.pid}, {"manufacturer", p.manufacturer},
                    {"product", p.product}, {"serial", p.serial}};
      }
      e["description"] = p.description;
      Json com = Json::array();
      for (const auto& c : p.comNumbers) {
        Json name{{"name", "COM" + std::to_string(c.number)}, {"source", c.source}};
        if (*c.scope) name["scope"] = c.scope;
        com.push_back(std::move(name));
      }
      e["com"] = std::move(com);
      e["busy"] = p.holderPid != 0;
      if (p.holderPid != 0) e["holder"] = {{"pid", p.holderPid}, {"name", p.holderName}};
      arr.push_back(std::move(e));
    }
    j["ports"] = std::move(arr);
    Json others = Json::array();
    for (const auto& c : elsewhere) {
      struct stat st {};
      Json e{{"name", "COM" + std::to_string(c.number)}, {"path", c.path}, {"source", c.source},
             {"present", ::stat(c.path.c_str(), &st) == 0}};
      if (*c.scope) e["scope"] = c.scope;
      others.push_back(std::move(e));
    }
    j["otherMappings"] = std::move(others);
    printDocument(j);
    return;
  }
  if (ports.empty())
    std::printf("no serial devices found%s\n", m_all ? "" : " (-a also lists ports without hardware)");
  for (const auto& p : ports) {
    std::printf("%s", p.path.c_str());
    for (const auto& c : p.comNumbers)
      std::printf("  COM%d%s", c.number, std::strcmp(c.source, "default") == 0 ? "" : (" (" + c.label() + ")").c_str());
    if (p.holderPid != 0) std::printf("  busy: process %d (%s)", p.holderPid, p.holderName.c_str());
    std::printf("\n");
    if (!p.byId.empty()) std::printf("    %s\n", p.byId.c_str());
    if (p.vid >= 0)
      std::printf("    USB %04x:%04x  %s %s%s%s\n", p.vid, p.pid, p.manufacturer.c_str(), p.product.c_str(),
                  p.serial.empty() ? "" : "  serial ", p.serial.c_str());
    else if (!p.description.empty())
      std::printf("    %s (%s)\n", p.description.c_str(), p.transport.c_str());
  }
  if (!elsewhere.empty()) {
    std::printf("COM mappings of other devices:\n");
    for (const auto& c : elsewhere) {
      struct stat st {};
      std::printf("  COM%d -> %s (%s)%s\n", c.number, c.path.c_str(), c.label().c_str(),
                  ::stat(c.path.c_str(), &st) == 0 ? "" : "  absent now");
    }
  }
}

}  // namespace

std::unique_ptr<Command> makePortsCommand() { return std::make_unique<PortsCommand>(); }

}  // namespace tlk
