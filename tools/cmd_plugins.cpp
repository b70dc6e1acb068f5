// The plugins command: lists the communication plug-ins the library knows
// (built-in and registered, with their names, short IDs and stored connect
// strings), and registers or unregisters a plug-in module for the user or,
// with --machine, for every user of the machine. Everything goes through the
// library's plug-in functions; the tool reads no settings file itself.
// Single-threaded.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "connection.h"
#include "errors.h"
#include "json.h"

namespace tlk {
namespace {

// Bytes that are not text in this locale are taken one by one.
std::wstring widenOrBytes(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const size_t n = std::mbstowcs(&out[0], text.c_str(), out.size());
  if (n == static_cast<size_t>(-1)) return std::wstring(text.begin(), text.end());
  out.resize(n);
  return out;
}

// A string of TlkGetPluginString, or false when it does not exist.
bool pluginString(const TlkGuid& clsid, uint32_t id, std::wstring* text) {
  // Asks twice: the first call, without a buffer, yields the size in wide characters, and the
  // second fills a buffer of that size. On false, *text keeps its old contents, so callers must
  // test the result before using it.
  int size = 0;
  if (TlkGetPluginString(&clsid, id, nullptr, &size) != TLK_S_OK || size <= 0) return false;
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  if (TlkGetPluginString(&clsid, id, buffer.data(), &size) != TLK_S_OK) return false;
  *text = buffer.data();
  return true;
}

// Stored connect strings from `first` on, until the first that is missing.
std::vector<std::string> storedStrings(const TlkGuid& clsid, uint32_t first, uint32_t last) {
  // Both ends of the range are included. A gap ends the list: with entries at first, first + 1 and
  // first + 3, only two are returned.
  std::vector<std::string> list;
  std::wstring text;
  for (uint32_t id = first; id <= last && pluginString(clsid, id, &text); ++id) {
    list.push_back(narrow(text));
  }
  return list;
}

// Everything shown about one plug-in, already converted to narrow text. A string the library does
// not have leaves its field empty.
struct PluginInfo {
  std::string clsid;
  std::string name;
  std::string shortId;
  std::vector<std::string> standard;
  std::vector<std::string> recent;
};

// Callback for TlkEnumPlugins. The user value carries the address of the caller's vector, and each
// identifier is copied into it, so the pointer is not needed after the call.
int32_t TLK_STDCALL collect(const TlkGuid* clsid, uintptr_t user) {
  reinterpret_cast<std::vector<TlkGuid>*>(user)->push_back(*clsid);
  return 1;
}

// check reduces the words to one of three valid actions, and run picks between list, which only
// queries, and change, which handles both register and unregister.
class PluginsCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ACTION", m_action, "list (default), register or unregister");
    cmd.add_option("MODULE", m_target,
                   "register: the plug-in's shared object; unregister: it, or a class identifier {...}");
    cmd.add_flag("--machine", m_machine, "Register or unregister for every user of the machine");
  }
  // None of the library calls used here takes a target handle.
  bool needsTarget() const override { return false; }
  void check(CheckContext& ctx) override {
    (void)ctx;
    // Filled in here so that the later tests and run never see an empty action.
    if (m_action.empty()) m_action = "list";
    if (m_action != "list" && m_action != "register" && m_action != "unregister")
      throw UsageError("unknown action '" + m_action + "': use list, register or unregister");
    if (m_action == "list" && (!m_target.empty() || m_machine))
      throw UsageError("list takes no module and no --machine");
    // change looks at the first character of the module text and relies on this test for there
    // being one.
    if (m_action != "list" && m_target.empty()) throw UsageError(m_action + " needs the plug-in's module");
  }
  void run(CommandContext& ctx) override;

private:
  void list(CommandContext& ctx);
  void change(CommandContext& ctx);

  std::string m_action;
  std::string m_target;
  bool m_machine = false;
};

void PluginsCommand::run(CommandContext& ctx) {
  // check has refused other words, so the else branch can only mean register or unregister.
  if (m_action == "list") {
    list(ctx);
  } else {
    change(ctx);
  }
}

void PluginsCommand::list(CommandContext& ctx) {
  std::vector<TlkGuid> clsids;
  tlk::check(TlkEnumPlugins(collect, reinterpret_cast<uintptr_t>(&clsids)), "listing the plug-ins");
  std::vector<PluginInfo> plugins;
  for (const TlkGuid& clsid : clsids) {
    PluginInfo p;
    std::wstring text;
    if (pluginString(clsid, TLK_PLUGSTR_CLSID, &text)) p.clsid = narrow(text);
    if (pluginString(clsid, TLK_PLUGSTR_NAME, &text)) p.name = narrow(text);
    wchar_t shortId[16];
    int size = 16;
    if (TlkPluginCLSID2ShortID(widenOrBytes(p.clsid).c_str(), shortId, &size) == TLK_S_OK) p.shortId = narrow(shortId);
    p.standard = storedStrings(clsid, TLK_PLUGSTR_STD_FIRST, TLK_PLUGSTR_STD_LAST);
    p.recent = storedStrings(clsid, TLK_PLUGSTR_MRU_FIRST, TLK_PLUGSTR_MRU_LAST);
    plugins.push_back(std::move(p));
  }
  if (ctx.json) {
    Json doc = ctx.document();
    Json arr = Json::array();
    for (const PluginInfo& p : plugins) {
      Json e = Json::object();
      e["clsid"] = p.clsid;
      e["name"] = p.name;
      e["shortId"] = p.shortId.empty() ? Json(nullptr) : Json(p.shortId);
      e["standard"] = p.standard;
      e["recent"] = p.recent;
      arr.push_back(std::move(e));
    }
    doc["plugins"] = std::move(arr);
    printDocument(doc);
    return;
  }
  if (plugins.empty()) {
    std::printf("no plug-ins registered (tlk plugins register /abs/path/libplugin.so)\n");
    return;
  }
  for (const PluginInfo& p : plugins) {
    std::printf("%s  %s%s%s\n", p.clsid.c_str(), p.name.c_str(), p.shortId.empty() ? "" : "  short ID ",
                p.shortId.c_str());
    // A connect string opens the plug-in with its part appended.
    const std::string lead = p.shortId.empty() ? p.clsid : p.shortId;
    for (const std::string& s : p.standard) std::printf("    %s; %s\n", lead.c_str(), s.c_str());
    for (const std::string& s : p.recent) std::printf("    %s; %s  (recent)\n", lead.c_str(), s.c_str());
  }
}

void PluginsCommand::change(CommandContext& ctx) {
  std::string target = m_target;
  // A module is registered by absolute path: a relative one is made
  // absolute here, where the user's working folder is known.
  if (target[0] != '/' && target[0] != '{') {
    char buffer[PATH_MAX];
    if (::realpath(target.c_str(), buffer) == nullptr) {
      if (m_action == "register") throw ToolError("cannot find " + target, errno);
      throw UsageError("unregister needs an absolute module path or a class identifier {...}");
    }
    target = buffer;
  }
  uint32_t count = 0;
  const std::string scope = m_machine ? "the machine" : "the user";
  const bool reg = m_action == "register";
  const TlkResult result = reg ? TlkRegisterPlugin(widenOrBytes(target).c_str(), m_machine ? 1 : 0, &count)
                               : TlkUnregisterPlugin(widenOrBytes(target).c_str(), m_machine ? 1 : 0, &count);
  if (TLK_FAILED(result)) {
    std::string hint;
    if (result == TLK_E_ACCESSDENIED && m_machine)
      hint = "the machine's settings (/var/lib/tlkcom) are written by root: run it with sudo";
    if (result == TLK_E_SETTINGS_DAMAGED) hint = "move the damaged settings file away to start afresh";
    throw LibraryError(result, (reg ? "registering " : "unregistering ") + target + " for " + scope, hint);
  }
  if (ctx.json) {
    Json doc = ctx.document();
    doc["module"] = target;
    doc["machine"] = m_machine;
    doc["classes"] = count;
    printDocument(doc);
    return;
  }
  std::printf("%s %u plug-in class%s of %s for %s\n", m_action == "register" ? "registered" : "unregistered",
              count, count == 1 ? "" : "es", target.c_str(), scope.c_str());
}

}  // namespace

std::unique_ptr<Command> makePluginsCommand() { return std::make_unique<PluginsCommand>(); }

}  // namespace tlk
