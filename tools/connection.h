// How the tool reaches a target: a connect string (-c), a serial device (-d,
// opened by its path with the line settings of the options), the
// virtual target (--sim, started in the background for the command's
// duration), or, when none is given, the default device of TLK_DEVICE or of
// the config file. A Connection owns the session and, with --sim, the
// simulator; it detects the target once before the command runs, so that a
// silent target fails the same way whatever the command. It belongs to one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line_settings.h"
#include "password.h"
#include "sim_process.h"
#include "tlkcom.h"

namespace tlk {

// What the config file says, for the tool as a whole or for one profile
// (a [NAME] section): each empty (0) when not set there.
struct ConfigSettings {
  std::string device;
  uint32_t baud = 0;
  LineSettings line;         // data-bits, parity, stop-bits, flow, dtr, rts
  std::string elf;           // with a leading ~/ expanded
  std::string passwordFile;  // with a leading ~/ expanded
  std::string source;        // "PATH" or "PATH [NAME]", for messages
};

struct ConnectOptions {
  std::string connect;  // -c
  std::string device;   // -d
  uint32_t baud = 115200;
  bool baudGiven = false;
  LineSettings line;    // --data-bits, --parity, --stop-bits, --flow, --dtr, --rts
  bool sim = false;
  std::string board;           // --board, with --sim
  int64_t replyTimeoutMs = -1;  // --reply-timeout; -1: the library's default
  unsigned retries = 0;         // --retries
  std::string defaultSource;   // where a default device came from, for messages
  std::string elf;              // --elf: names from this firmware ELF file
  uint32_t addressUnit = 0;     // --address-unit: bytes per address unit; 0: the board's
  std::vector<std::string> simOptions;  // more tlk-sim options the command needs (Command::simOptions)
  Password password;            // --password, --password-file, TLK_PASSWORD: authenticate after detection
  std::string profile;          // --profile NAME
  ConfigSettings config;        // the config file's settings (of the profile, with --profile)
};

// Reads the config file: lines KEY = VALUE (device, baud, the line
// settings data-bits, parity, stop-bits, flow, dtr and rts, elf,
// password-file), '#' comments, and [NAME] sections that start a profile.
// The settings before the first section apply without --profile; with
// `profile` (non-empty) those of its section alone. Returns empty settings
// when there is no file and no profile is asked for. Throws UsageError for
// a file that cannot be parsed or a profile it does not have.
ConfigSettings loadConfig(const std::string& profile);

// The default device when no connection option is given: the device of
// the profile (--profile), else $TLK_DEVICE, else "device = PATH" (and
// "baud = N" and the line settings, where the options do not give them) of
// the config file (options.config). Fills `options` and returns true when
// one is set.
bool applyDefaultDevice(ConnectOptions& options);

// The path of the config file that applyDefaultDevice reads.
std::string configFilePath();

// UTF-8 (or the locale's encoding) to a wide string. Throws UsageError.
std::wstring widen(const std::string& text);

// A wide string to the locale's encoding ('?' for what it cannot show).
std::string narrow(const std::wstring& text);

// Throws LibraryError(`code`) naming the settings file when the library's
// record of the last failure says that a damaged or foreign settings file
// was behind it (the named-connection functions leave it there); returns
// otherwise. `doing` says what failed ("saving the connection lab").
void throwIfSettingsDamaged(TlkResult code, const std::string& doing);

// A connect string given to -c that names a saved connection, followed as
// the library follows it (at most ten names deep).
struct NamedTarget {
  std::string chain;     // "lab", or "lab -> bench" for a name that names a name
  std::wstring stored;   // the serial or plug-in connect string at the end
};

// The saved connection that `connect` names, when it is neither a serial
// nor a plug-in connect string; false for those. Throws LibraryError when
// the first field names nothing saved ("neither a saved connection nor a
// connect string") or a damaged settings file hides it.
bool resolveNamedConnection(const std::wstring& connect, NamedTarget* target);

// Resolves variable names of the virtual target. Lists the variables on
// first use (only with --sim).
class SimVariables final {
public:
  explicit SimVariables(const ConnectOptions& options) : m_options(options) {}

  // The variable called `name`, or nullptr when there is none. Throws
  // UsageError without --sim, ToolError when the list cannot be had.
  const SimVariable* find(const std::string& name);

private:
  const ConnectOptions& m_options;
  bool m_loaded = false;
  std::vector<SimVariable> m_vars;
};

class Connection final {
public:
  // Opens the session the options name (starting tlk-sim first with --sim)
  // and detects the target. Throws UsageError, ToolError, LibraryError (a
  // failed open explained from the library's record of the cause) or
  // Interrupted. Ctrl-C during the detection ends the process at once with
  // status 130, writing `interruptDocument` (the --json error document, or
  // empty) to stdout.
  static std::unique_ptr<Connection> open(const ConnectOptions& options, const std::string& interruptDocument = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TlkHandle handle() const { return m_handle; }
  const ConnectOptions& options() const { return m_options; }
  // The board information found at detection.
  const TlkBoardInfo& boardInfo() const { return m_info; }
  // The memory of the --sim board ("base", "size" in target units), when
  // known.
  bool simMemory(uint64_t* base, uint64_t* size) const;

  // Runs `f` (one library call returning a TlkResult) and repeats it up to
  // --retries times while it fails the way a disturbed line does (timeout,
  // bad check value, garbled answer). Returns the last result.
  template <typename F>
  TlkResult call(F&& f) {
    TlkResult r = f();
    for (unsigned i = 0; i < m_options.retries && isLineFailure(r); ++i) r = f();
    return r;
  }

  // A failure that a retry may cure.
  static bool isLineFailure(TlkResult r);

  // Carries on after a device that went away (for the commands a person
  // watches, unless --no-reconnect): when this is a serial session, `code` (the failed
  // call's result) is how a line that lost its device fails, and the
  // device is gone, replaced (a by-id link or COM mapping that names
  // another device now) or refuses to be written, says "device gone" on
  // stderr, closes the session and opens it again every quarter second
  // until the target answers detection (and authentication), says "device
  // back" and returns true: the caller sets up again what it had set up on
  // the target (a scope, an open pipe). Returns false, having done nothing,
  // otherwise. Throws Interrupted on Ctrl-C while waiting.
  bool reconnect(TlkResult code);

  // One more line that explains `code` for this connection (an address
  // outside memory, silence on the device, bad check values); empty when
  // the message says it all.
  std::string explain(TlkResult code) const;

private:
  // What a device path names: a device file (its device number) or nothing.
  struct DeviceId {
    bool present = false;
    unsigned long long rdev = 0;
    bool operator==(const DeviceId& o) const { return present == o.present && rdev == o.rdev; }
  };

  explicit Connection(const ConnectOptions& options) : m_options(options) {}
  // The device that the session's path (or COM mapping) names now.
  DeviceId currentDevice() const;
  // One attempt to open and detect anew; true when the target answered.
  bool reopen();
  void detect();
  // TlkAuthenticate with the password of the options, when there is one.
  void authenticate();

  ConnectOptions m_options;
  // Declared first so that it is destroyed last: the session closes before
  // the simulator stops.
  std::unique_ptr<SimProcess> m_sim;
  TlkHandle m_handle = nullptr;
  TlkBoardInfo m_info{};
  std::string m_devicePath;  // of a serial session, for Ctrl-C during detection and reconnection
  std::wstring m_connect;    // the connect string opened, opened again on reconnection
  int m_comNumber = 0;       // COMn of the COM-number form, else 0
  bool m_serial = false;     // a serial session (either form)
  DeviceId m_device;         // what m_devicePath named when the session opened
  std::string m_interruptDocument;
};

}  // namespace tlk
