// The conn command: named connections, stored connect strings that -c NAME
// opens. save NAME STRING [--machine], list, show NAME, rm NAME [--machine].
// Everything goes through the library's named-connection functions; the tool
// reads no settings file itself. Single-threaded.
#include <climits>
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

// The names stored in one scope, in their order. Throws LibraryError when
// its settings file is damaged.
std::vector<std::string> names(int32_t machine) {
  std::vector<std::string> list;
  for (uint32_t i = 0;; ++i) {
    wchar_t buffer[TLK_NAMEDCONN_MAX_NAME + 1];
    int size = TLK_NAMEDCONN_MAX_NAME + 1;
    const TlkResult hr = TlkEnumNamedConnection(i, machine, buffer, &size);
    if (hr != TLK_S_OK) {
      throwIfSettingsDamaged(hr, std::string("listing the connections of ") + (machine ? "the machine" : "the user"));
      break;
    }
    list.push_back(narrow(buffer));
  }
  return list;
}

// The stored string of `name` in one scope; false when it has none.
bool load(const std::wstring& name, int32_t machine, std::string* text) {
  int size = 0;
  if (TlkLoadNamedConnection(name.c_str(), machine, nullptr, &size) != TLK_S_OK || size <= 0) return false;
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  if (TlkLoadNamedConnection(name.c_str(), machine, buffer.data(), &size) != TLK_S_OK) return false;
  *text = narrow(buffer.data());
  return true;
}

// All three positionals are optional for the parser, because their number depends on the action.
// check() enforces the right combination, and run() relies on it without testing again.
class ConnCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ACTION", m_action, "save, list (default), show or rm");
    cmd.add_option("NAME", m_name, "The connection's name (1 to 255 characters)");
    cmd.add_option("STRING", m_string, "save: the connect string, e.g. \"TCP;pi.local;COM1;speed=115200\"");
    cmd.add_flag("--machine", m_machine, "save, rm: for every user of the machine (default: the current user)");
  }
  // run() works on stored settings alone and never asks the context for a handle.
  bool needsTarget() const override { return false; }
  void check(CheckContext& ctx) override {
    (void)ctx;
    // The default is filled in here, so the tests below and those in run() see "list" and never an
    // empty action.
    if (m_action.empty()) m_action = "list";
    if (m_action == "list") {
      if (!m_name.empty() || m_machine) throw UsageError("list takes no name and no --machine");
    } else if (m_action == "save") {
      if (m_name.empty() || m_string.empty()) throw UsageError("save needs NAME and STRING");
    } else if (m_action == "show" || m_action == "rm") {
      if (m_name.empty() || !m_string.empty()) throw UsageError(m_action + " needs NAME alone");
      // show finds out by itself which scope holds the name, so a scope given by the user would
      // have no effect.
      if (m_action == "show" && m_machine) throw UsageError("show takes no --machine");
    } else {
      throw UsageError("unknown action '" + m_action + "': use save, list, show or rm");
    }
  }
  void run(CommandContext& ctx) override;

private:
  std::string m_action;
  std::string m_name;
  std::string m_string;
  bool m_machine = false;
};

void ConnCommand::run(CommandContext& ctx) {
  const std::wstring name = widen(m_name);
  const int32_t scope = m_machine ? TLK_NAMEDCONN_MACHINE : TLK_NAMEDCONN_USER;
  const std::string where = m_machine ? "the machine" : "the user";
  if (m_action == "save") {
    const TlkResult hr = TlkSaveNamedConnection(name.c_str(), scope, widen(m_string).c_str());
    if (TLK_FAILED(hr)) {
      throwIfSettingsDamaged(hr, "saving the connection " + m_name + " for " + where);
      std::string hint;
      if (hr == TLK_E_INVALIDARG)
        hint = "names are 1 to 255 characters without ';', control characters or blanks at either end "
               "(-c could never open them); strings at most 32766 characters";
      if (hr == TLK_E_ACCESSDENIED && m_machine)
        hint = "the machine's settings (/var/lib/tlkcom) are written by root: run it with sudo";
      throw LibraryError(hr, "saving the connection " + m_name + " for " + where, hint);
    }
    if (ctx.json) {
      Json doc = ctx.document();
      doc["name"] = m_name;
      doc["machine"] = m_machine;
      doc["connect"] = m_string;
      printDocument(doc);
    } else {
      std::printf("saved %s for %s: %s\n", m_name.c_str(), where.c_str(), m_string.c_str());
    }
  } else if (m_action == "rm") {
    const TlkResult hr = TlkDeleteNamedConnection(name.c_str(), scope);
    if (TLK_FAILED(hr)) {
      const std::string doing = "removing the connection " + m_name + " of " + where;
      throwIfSettingsDamaged(hr, doing);
      if (hr == TLK_E_FAIL)
        throw LibraryError(hr, "no connection named " + m_name + " for " + where,
                           "'tlk conn list' shows the names there are" +
                               std::string(m_machine ? "" : " (--machine for the machine's)"),
                           true);
      throw LibraryError(hr, doing);
    }
    if (ctx.json) {
      Json doc = ctx.document();
      doc["name"] = m_name;
      doc["machine"] = m_machine;
      printDocument(doc);
    } else {
      std::printf("removed %s of %s\n", m_name.c_str(), where.c_str());
    }
  } else if (m_action == "show") {
    int32_t found = 0;
    int size = 0;
    TlkResult hr = TlkIsNamedConnection(name.c_str(), &found, nullptr, &size);
    std::string text;
    if (TLK_SUCCEEDED(hr) && !load(name, found, &text)) hr = TLK_E_FAIL;
    if (TLK_FAILED(hr)) {
      throwIfSettingsDamaged(hr, "showing the connection " + m_name);
      throw LibraryError(hr, "no connection named " + m_name, "'tlk conn list' shows the names there are", true);
    }
    if (ctx.json) {
      Json doc = ctx.document();
      doc["name"] = m_name;
      doc["machine"] = found == TLK_NAMEDCONN_MACHINE;
      doc["connect"] = text;
      printDocument(doc);
    } else {
      std::printf("%s (%s): %s\n", m_name.c_str(), found == TLK_NAMEDCONN_MACHINE ? "machine" : "user",
                  text.c_str());
    }
  } else {
    Json arr = Json::array();
    bool any = false;
    for (int32_t s : {TLK_NAMEDCONN_USER, TLK_NAMEDCONN_MACHINE}) {
      for (const std::string& n : names(s)) {
        std::string text;
        load(widen(n), s, &text);
        any = true;
        if (ctx.json) {
          Json e = Json::object();
          e["name"] = n;
          e["machine"] = s == TLK_NAMEDCONN_MACHINE;
          e["connect"] = text;
          arr.push_back(std::move(e));
        } else {
          std::printf("%-20s %-8s %s\n", n.c_str(), s == TLK_NAMEDCONN_MACHINE ? "machine" : "user", text.c_str());
        }
      }
    }
    if (ctx.json) {
      Json doc = ctx.document();
      doc["connections"] = std::move(arr);
      printDocument(doc);
    } else if (!any) {
      std::printf("no named connections (tlk conn save NAME STRING)\n");
    }
  }
}

}  // namespace

std::unique_ptr<Command> makeConnCommand() { return std::make_unique<ConnCommand>(); }

}  // namespace tlk
