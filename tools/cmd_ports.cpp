// The ports command: the serial devices of the machine (through
// libserialport, for the listing only), their stable /dev/serial/by-id
// names, USB identity, the COM numbers that name them (from the library:
// the environment, the settings store, the default /dev/ttyS<n-1>), and
// which are busy.
// It opens no device: busy means another process has it open, as /proc
// shows (processes of other users only when run as root). Single-threaded.
#include <dirent.h>
#include <libserialport.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "json.h"
#include "serve/status_query.h"
#include "serve/token.h"

namespace tlk {
namespace {

struct ComName {
  int number;
  const char* source;  // "environment", "settings", "default"
};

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

std::string text(const char* s) { return s ? s : ""; }

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// /dev/serial/by-id: stable names of USB serial devices, by the device they
// point at.
std::map<std::string, std::string> byIdNames() {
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
    map[realPath(path)].push_back({n, from});
  }
  return map;
}

// The first process that has the character device open, or 0.
int findHolder(const std::string& path, std::string* name) {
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
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    if (DIR* fds = ::opendir(fdDir.c_str())) {
      while (const dirent* f = ::readdir(fds)) {
        struct stat st {};
        if (f->d_name[0] != '.' && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == dev.st_rdev) {
          found = static_cast<int>(pid);
          break;
        }
      }
      ::closedir(fds);
    }
  }
  ::closedir(proc);
  if (found) {
    std::ifstream comm("/proc/" + std::to_string(found) + "/comm");
    std::getline(comm, *name);
  }
  return found;
}

class PortsCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_flag("-a,--all", m_all, "Also list native serial ports that have no hardware behind them");
    cmd.add_option("--server", m_server,
                   "List the boards a tlk serve shares instead: HOST or HOST:PORT (default port 7410), with "
                   "their clients, feature locks and exchanges per second")
        ->type_name("HOST[:PORT]");
    cmd.add_option("--token-file", m_tokenFile,
                   "The server's token for --server (default $TLK_SERVE_TOKEN, else the token file the server "
                   "wrote for its port)")
        ->type_name("FILE");
  }
  bool needsTarget() const override { return false; }
  void run(CommandContext& ctx) override;

private:
  void listServer(CommandContext& ctx);

  bool m_all = false;
  std::string m_server;
  std::string m_tokenFile;
};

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
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) throw ToolError("cannot list the serial ports");
  const auto ids = byIdNames();
  const auto coms = comMappings();
  std::vector<PortInfo> ports;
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
      for (const auto& c : p.comNumbers) com.push_back(Json{{"name", "COM" + std::to_string(c.number)}, {"source", c.source}});
      e["com"] = std::move(com);
      e["busy"] = p.holderPid != 0;
      if (p.holderPid != 0) e["holder"] = {{"pid", p.holderPid}, {"name", p.holderName}};
      arr.push_back(std::move(e));
    }
    j["ports"] = std::move(arr);
    printDocument(j);
    return;
  }
  if (ports.empty()) {
    std::printf("no serial devices found%s\n", m_all ? "" : " (-a also lists ports without hardware)");
    return;
  }
  for (const auto& p : ports) {
    std::printf("%s", p.path.c_str());
    for (const auto& c : p.comNumbers)
      std::printf("  COM%d%s", c.number, std::strcmp(c.source, "default") == 0 ? "" : (std::string(" (") + c.source + ")").c_str());
    if (p.holderPid != 0) std::printf("  busy: process %d (%s)", p.holderPid, p.holderName.c_str());
    std::printf("\n");
    if (!p.byId.empty()) std::printf("    %s\n", p.byId.c_str());
    if (p.vid >= 0)
      std::printf("    USB %04x:%04x  %s %s%s%s\n", p.vid, p.pid, p.manufacturer.c_str(), p.product.c_str(),
                  p.serial.empty() ? "" : "  serial ", p.serial.c_str());
    else if (!p.description.empty())
      std::printf("    %s (%s)\n", p.description.c_str(), p.transport.c_str());
  }
}

}  // namespace

std::unique_ptr<Command> makePortsCommand() { return std::make_unique<PortsCommand>(); }

}  // namespace tlk
