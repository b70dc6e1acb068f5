// The settings store on POSIX: one SQLite database per root. Every call
// opens its own connection and closes it before returning, so the store has
// no state, follows TLK_SETTINGS_DIR at once and is safe from any thread.
// Databases run in WAL mode with a busy timeout; writes take the write lock
// at their start (BEGIN IMMEDIATE), so writers of several processes queue up
// instead of failing. A file that SQLite reports damaged, or that is not a
// settings database, is only ever read, never written or replaced.
//
// Schema (application_id 0x544C4B53 "TLKS", user_version 1):
//   keys(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT COLLATE NOCASE,
//        UNIQUE(parent, name))         -- row 1 is the root (parent NULL, name '')
//   vals(id INTEGER PRIMARY KEY, key INTEGER, name TEXT COLLATE NOCASE,
//        type INTEGER, data BLOB, UNIQUE(key, name))
// Creation order is the order of the ids.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/settings_store.h"

namespace tlk::platform {
namespace {

constexpr int kApplicationId = 0x544C4B53;  // "TLKS"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 30000;
constexpr int64_t kRootKeyId = 1;

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES (1, NULL, '');"
    "PRAGMA application_id = 1414286163;"
    "PRAGMA user_version = 1;";

// Extended SQLite codes keep their primary code in the low byte, so the mask sorts them with their
// family: SQLITE_READONLY_DIRECTORY is 1544, and 1544 & 0xFF is 8, SQLITE_READONLY. A busy timeout
// ends up in the default branch as kFailed.
SettingsStatus StatusOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return SettingsStatus::kOk;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return SettingsStatus::kDamaged;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return SettingsStatus::kAccessDenied;
    default:
      return SettingsStatus::kFailed;
  }
}

// A connection, closed by the destructor.
class Connection final {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle must be closed
  // too. This is why callers can return straight after a failed open.
  ~Connection() {
    if (m_db != nullptr) sqlite3_close_v2(m_db);
  }
  sqlite3* get() const { return m_db; }
  sqlite3** out() { return &m_db; }

 private:
  sqlite3* m_db = nullptr;
};

// A prepared statement, finalised by the destructor.
class Statement final {
 public:
  // A failed prepare leaves m_stmt null and its code in m_rc. The bind calls then do nothing but
  // return an ignored SQLITE_MISUSE, and Step reports the stored code, so callers need to check
  // just the result of Step.
  Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(m_stmt); }

  int prepareResult() const { return m_rc; }
  sqlite3_stmt* get() const { return m_stmt; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
  void Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string need not outlive this
    // call. The length is passed explicitly instead of relying on a terminator.
    sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* data, size_t size) {
    // A zero-length blob must still be a blob, never NULL.
    static const uint8_t kEmpty = 0;
    // A null pointer would bind SQL NULL, which the NOT NULL on vals.data refuses. The cast to int
    // relies on SetValue having limited the size to 0x7FFFFFFF.
    sqlite3_bind_blob(m_stmt, i, size == 0 ? &kEmpty : data, static_cast<int>(size),
                      SQLITE_TRANSIENT);
  }
  int Step() { return m_rc == SQLITE_OK ? sqlite3_step(m_stmt) : m_rc; }
  int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
  std::string Text(int col) const {
    // The text must be fetched before its byte count: sqlite3_column_text may convert the column,
    // and sqlite3_column_bytes then gives the length of the converted form. The copy is needed
    // because the pointer dies with the next step or the finalise.
    const auto* p = sqlite3_column_text(m_stmt, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The limit counts bytes, not characters, so a name in UTF-8 with many multi-byte characters
// reaches 255 sooner. An empty component is refused, which also keeps the root's own name '' out
// of paths.
bool ValidComponent(const std::string& c) {
  return !c.empty() && c.size() <= 255 && c.find('\\') == std::string::npos &&
         c.find('\0') == std::string::npos;
}

bool ValidPath(const SettingsPath& path) {
  for (const std::string& c : path) {
    if (!ValidComponent(c)) return false;
  }
  return true;
}

// Unlike a key component, a value name may be empty and may contain backslashes. The limit of
// 16383 is in bytes.
bool ValidValueName(const std::string& name) {
  return name.size() <= 16383 && name.find('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------
// Where the files are.

const char* Env(const char* name) {
  // secure_getenv returns null in a process running with raised privileges, such as a setuid
  // program, so there the environment cannot redirect the store. A variable set to an empty string
  // counts as unset.
  const char* v = secure_getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string HomeDirectory() {
  if (const char* home = Env("HOME")) return home;
  // getpwuid_r places the strings of `pw` in this buffer, so pw_dir is valid just as long as the
  // buffer lives. The return below copies it into a std::string first.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

struct DatabaseFile {
  std::string folder;
  std::string path;
  mode_t folderMode;
};

// TLK_SETTINGS_DIR outranks the other locations and puts both roots in one folder under different
// file names. An empty path means no home directory was found: OpenForRead turns that into
// kNotFound, while OpenForWrite gets kAccessDenied from MakeFolders.
DatabaseFile FileOf(SettingsRoot root) {
  if (const char* dir = Env("TLK_SETTINGS_DIR")) {
    const std::string folder = dir;
    return {folder, folder + (root == SettingsRoot::kMachine ? "/machine.db" : "/user.db"), 0700};
  }
  if (root == SettingsRoot::kMachine) {
    return {"/var/lib/tlkcom", "/var/lib/tlkcom/settings.db", 0755};
  }
  std::string config;
  const char* xdg = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, since it would make the location depend on the working
  // directory. With it unset and HOME=/home/me, the file is /home/me/.config/tlkcom/settings.db.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return {std::string(), std::string(), 0700};
    config = home + "/.config";
  }
  return {config + "/tlkcom", config + "/tlkcom/settings.db", 0700};
}

// Creates `folder` and its missing parents.
SettingsStatus MakeFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return SettingsStatus::kAccessDenied;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? SettingsStatus::kOk : SettingsStatus::kAccessDenied;
  }
  // Recursion walks up until a folder exists, then creates downwards. For /a/b/c with just /a
  // present, the calls go to /a/b and then /a, which returns kOk; /a/b is made with 0755 and
  // /a/b/c with `mode`. A slash at position 0 means the parent is the file system root, which
  // needs no call.
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const SettingsStatus parent = MakeFolders(folder.substr(0, slash), 0755);
    if (parent != SettingsStatus::kOk) return parent;
  }
  // EEXIST counts as success because another process may create the same folder between the stat
  // above and this call. The umask can still take bits away from `mode`.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? SettingsStatus::kAccessDenied
                                                               : SettingsStatus::kFailed;
  }
  return SettingsStatus::kOk;
}

// ---------------------------------------------------------------------------
// Opening.

// What an open database holds.
enum class Content { kEmpty, kSettings };

SettingsStatus InspectFields(sqlite3* db, Content* content);

// Reads the header fields and tells an empty database from a settings
// database; kDamaged for anything else. The fields are read in one read
// transaction: another process may be creating the schema meanwhile.
SettingsStatus Inspect(sqlite3* db, Content* content) {
  // A plain BEGIN takes no lock yet; the first read inside InspectFields fixes the snapshot that
  // the later reads share. The COMMIT below must run for failures as well, because the journal
  // mode cannot be switched to WAL inside a transaction.
  int rc = Exec(db, "BEGIN");
  if (rc != SQLITE_OK) return StatusOf(rc);
  const SettingsStatus status = InspectFields(db, content);
  Exec(db, "COMMIT");
  return status;
}

SettingsStatus InspectFields(sqlite3* db, Content* content) {
  int appId = 0;
  int version = 0;
  int tables = 0;
  {
    Statement s(db, "PRAGMA application_id");
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return StatusOf(rc);
    appId = static_cast<int>(s.Int(0));
  }
  {
    Statement s(db, "PRAGMA user_version");
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return StatusOf(rc);
    version = static_cast<int>(s.Int(0));
  }
  {
    Statement s(db, "SELECT count(*) FROM sqlite_master");
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return StatusOf(rc);
    tables = static_cast<int>(s.Int(0));
  }
  // A file just created by an open for writing has zeros in both fields and no tables. All three
  // must hold: a database that has tables but no application id belongs to some other program and
  // falls through to kDamaged.
  if (appId == 0 && version == 0 && tables == 0) {
    *content = Content::kEmpty;
    return SettingsStatus::kOk;
  }
  if (appId != kApplicationId || version < 1 || version > kSchemaVersion) {
    return SettingsStatus::kDamaged;  // some other database, or a newer schema
  }
  *content = Content::kSettings;
  return SettingsStatus::kOk;
}

// Opens the database of `root` for reading. kNotFound when it does not exist
// (or holds nothing yet): the caller then sees an empty store.
SettingsStatus OpenForRead(SettingsRoot root, Connection* db) {
  const DatabaseFile file = FileOf(root);
  if (file.path.empty()) return SettingsStatus::kNotFound;
  struct stat st {};
  // SQLite would answer SQLITE_CANTOPEN both for a missing file and for one it may not open. The
  // stat tells them apart, so a store that does not exist yet reads as empty instead of as denied.
  if (::stat(file.path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? SettingsStatus::kNotFound
                                               : SettingsStatus::kAccessDenied;
  }
  // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection, which is fine because the
  // connection stays within one call on one thread.
  int rc = sqlite3_open_v2(file.path.c_str(), db->out(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return StatusOf(rc);
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  Content content = Content::kEmpty;
  // sqlite3_open_v2 reads the file lazily, so damage, a foreign format or a WAL index that cannot
  // be created shows up here at the first real read, not at the open above.
  SettingsStatus status = Inspect(db->get(), &content);
  if (status == SettingsStatus::kAccessDenied && ::access(file.folder.c_str(), W_OK) != 0) {
    // A reader that may not create the WAL index beside a database written
    // by someone else (the machine's, read by a user) reads the file as it
    // stands on disk.
    Connection fallback;
    // immutable=1 tells SQLite that the file does not change, so it takes no locks and needs no
    // WAL index. SQLITE_OPEN_URI must be among the flags, or the whole string would be taken as a
    // file name.
    const std::string uri = "file:" + file.path + "?immutable=1";
    rc = sqlite3_open_v2(uri.c_str(), fallback.out(),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) return StatusOf(rc);
    status = Inspect(fallback.get(), &content);
    // The swap gives the caller the working handle and leaves the refused one in `fallback`, whose
    // destructor closes it. Each handle therefore keeps exactly one owner.
    if (status == SettingsStatus::kOk) std::swap(*db->out(), *fallback.out());
  }
  if (status != SettingsStatus::kOk) return status;
  return content == Content::kEmpty ? SettingsStatus::kNotFound : SettingsStatus::kOk;
}

// Opens (creating when needed) the database of `root` for writing, with
// its schema in place and in WAL mode.
SettingsStatus OpenForWrite(SettingsRoot root, Connection* db) {
  const DatabaseFile file = FileOf(root);
  const SettingsStatus folder = MakeFolders(file.folder, file.folderMode);
  if (folder != SettingsStatus::kOk) return folder;
  int rc = sqlite3_open_v2(file.path.c_str(), db->out(),
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return StatusOf(rc);
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  Content content = Content::kEmpty;
  // The check has to come before the WAL switch and the schema, as both write to the file. A
  // damaged or foreign database leaves here with its contents untouched.
  SettingsStatus status = Inspect(db->get(), &content);
  if (status != SettingsStatus::kOk) return status;
  // WAL lets readers go on while one process writes. The mode sticks to the
  // file.
  // Switching waits for a moment without other connections and, unlike
  // everything else, gets no busy handler: retry until the timeout.
  for (int waitedMs = 0;; waitedMs += 2) {
    std::string journal;
    {
      // The mode is asked for first in each round, because another process may have made the
      // switch in the meantime. A file already in WAL mode leaves the loop after this one query.
      // The inner braces finalise the statement so that it holds no read lock during the switch.
      Statement mode(db->get(), "PRAGMA journal_mode");
      rc = mode.Step();
      if (rc != SQLITE_ROW) return StatusOf(rc);
      journal = mode.Text(0);
    }
    if (journal == "wal") break;
    {
      Statement wal(db->get(), "PRAGMA journal_mode=WAL");
      rc = wal.Step();
    }
    if (rc != SQLITE_ROW && (rc & 0xFF) != SQLITE_BUSY) return StatusOf(rc);
    if ((rc & 0xFF) == SQLITE_BUSY && waitedMs >= kBusyTimeoutMs) return StatusOf(rc);
    if ((rc & 0xFF) == SQLITE_BUSY) sqlite3_sleep(2);
  }
  // Unlike WAL mode, this setting belongs to the connection and is not stored in the file, so it
  // is set on each open for writing. In WAL mode NORMAL keeps the database consistent after a
  // power loss, though the latest commits may be lost.
  Exec(db->get(), "PRAGMA synchronous=NORMAL");
  if (content == Content::kEmpty) {
    // Two processes may both find the file empty: the schema is created
    // under the write lock, and idempotently.
    rc = Exec(db->get(), "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return StatusOf(rc);
    rc = Exec(db->get(), kSchemaSql);
    if (rc != SQLITE_OK) {
      Exec(db->get(), "ROLLBACK");
      return StatusOf(rc);
    }
    rc = Exec(db->get(), "COMMIT");
    if (rc != SQLITE_OK) {
      // A COMMIT that fails with SQLITE_BUSY leaves the transaction open, so it is ended
      // explicitly before the error goes back.
      Exec(db->get(), "ROLLBACK");
      return StatusOf(rc);
    }
  }
  return SettingsStatus::kOk;
}

// ---------------------------------------------------------------------------
// Queries on one open connection.

class Tables final {
 public:
  // Borrows the connection, which must outlive this object, and starts no transaction itself.
  // Methods that run several statements rely on the one opened by ReadOne or Write for a steady
  // view and for undoing a change that fails halfway.
  explicit Tables(sqlite3* db) : m_db(db) {}

  // Finds the id of `path`; kNotFound when a component is missing.
  SettingsStatus FindKey(const SettingsPath& path, int64_t* id) {
    if (!ValidPath(path)) return SettingsStatus::kInvalidArgument;
    // Walks down from the root one component at a time; an empty path yields the root's id 1
    // without a query. The NOCASE column makes the comparison ignore case for ASCII letters only.
    // `*id` is set on success alone.
    int64_t current = kRootKeyId;
    for (const std::string& component : path) {
      Statement s(m_db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
      s.Bind(1, current);
      s.Bind(2, component);
      const int rc = s.Step();
      if (rc == SQLITE_DONE) return SettingsStatus::kNotFound;
      if (rc != SQLITE_ROW) return StatusOf(rc);
      current = s.Int(0);
    }
    *id = current;
    return SettingsStatus::kOk;
  }

  SettingsStatus CreateKey(const SettingsPath& path, int64_t* id) {
    if (!ValidPath(path)) return SettingsStatus::kInvalidArgument;
    int64_t current = kRootKeyId;
    for (const std::string& component : path) {
      {
        // An existing key keeps its row, its id and the spelling it was created with. The id is
        // then read by a SELECT, because an ignored insert does not update SQLite's last inserted
        // row id.
        Statement s(m_db, "INSERT OR IGNORE INTO keys(parent, name) VALUES (?1, ?2)");
        s.Bind(1, current);
        s.Bind(2, component);
        const int rc = s.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
      }
      Statement s(m_db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
      s.Bind(1, current);
      s.Bind(2, component);
      const int rc = s.Step();
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SettingsStatus::kFailed : StatusOf(rc);
      current = s.Int(0);
    }
    *id = current;
    return SettingsStatus::kOk;
  }

  SettingsStatus QueryValue(const SettingsPath& path, const std::string& name,
                            SettingsValue* value) {
    if (!ValidValueName(name)) return SettingsStatus::kInvalidArgument;
    int64_t key = 0;
    const SettingsStatus found = FindKey(path, &key);
    if (found != SettingsStatus::kOk) return found;
    Statement s(m_db, "SELECT name, type, data FROM vals WHERE key = ?1 AND name = ?2");
    s.Bind(1, key);
    s.Bind(2, name);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return SettingsStatus::kNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    SettingsValue v;
    // The name comes from the row, so the caller gets the stored spelling: asking for "PATH" can
    // return a value named "Path".
    ReadRow(s, true, &v);
    *value = std::move(v);
    return SettingsStatus::kOk;
  }

  SettingsStatus ListValues(const SettingsPath& path, bool withData,
                            std::vector<SettingsValue>* values) {
    int64_t key = 0;
    const SettingsStatus found = FindKey(path, &key);
    if (found != SettingsStatus::kOk) return found;
    // Without data the query returns the blob's length in the third column, and ReadRow fills in
    // `size` while `data` stays empty. The rows are gathered in a local list, so a failure midway
    // leaves the caller's vector as it was.
    Statement s(m_db, withData ? "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id"
                               : "SELECT name, type, length(data) FROM vals WHERE key = ?1 ORDER BY id");
    s.Bind(1, key);
    std::vector<SettingsValue> list;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      SettingsValue v;
      ReadRow(s, withData, &v);
      list.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return StatusOf(rc);
    *values = std::move(list);
    return SettingsStatus::kOk;
  }

  SettingsStatus ListSubkeys(const SettingsPath& path, std::vector<std::string>* names) {
    int64_t key = 0;
    const SettingsStatus found = FindKey(path, &key);
    if (found != SettingsStatus::kOk) return found;
    // A new row gets an id above the highest one in the table, so sorting by id gives creation
    // order even after deletions.
    Statement s(m_db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id");
    s.Bind(1, key);
    std::vector<std::string> list;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) list.push_back(s.Text(0));
    if (rc != SQLITE_DONE) return StatusOf(rc);
    *names = std::move(list);
    return SettingsStatus::kOk;
  }

  SettingsStatus SetValue(const SettingsPath& path, const std::string& name, uint32_t type,
                          const void* data, size_t size) {
    // The arguments are checked before CreateKey, so a refused call creates no keys. A null `data`
    // is accepted when the size is 0 and stores an empty value.
    if (!ValidValueName(name) || (data == nullptr && size != 0) || size > 0x7FFFFFFF) {
      return SettingsStatus::kInvalidArgument;
    }
    int64_t key = 0;
    const SettingsStatus created = CreateKey(path, &key);
    if (created != SettingsStatus::kOk) return created;
    // The update keeps the row's id and name, so an overwritten value holds its place in
    // ListValues. Setting "Path" and then "PATH" leaves one row, still called "Path", with the new
    // type and data. INSERT OR REPLACE would instead give it a new id and move it to the end.
    Statement s(m_db,
                "INSERT INTO vals(key, name, type, data) VALUES (?1, ?2, ?3, ?4)"
                " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key);
    s.Bind(2, name);
    s.Bind(3, static_cast<int64_t>(type));
    s.BindBlob(4, data, size);
    return StatusOf(s.Step());
  }

  SettingsStatus DeleteValue(const SettingsPath& path, const std::string& name) {
    if (!ValidValueName(name)) return SettingsStatus::kInvalidArgument;
    int64_t key = 0;
    const SettingsStatus found = FindKey(path, &key);
    if (found != SettingsStatus::kOk) return found;
    Statement s(m_db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    s.Bind(1, key);
    s.Bind(2, name);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return StatusOf(rc);
    // A DELETE that matches nothing still ends in SQLITE_DONE; the change count is what shows that
    // the value was missing.
    return sqlite3_changes(m_db) == 0 ? SettingsStatus::kNotFound : SettingsStatus::kOk;
  }

  SettingsStatus DeleteKey(const SettingsPath& path) {
    // The root row must stay, since every path lookup starts from its id.
    if (path.empty()) return SettingsStatus::kInvalidArgument;
    int64_t key = 0;
    const SettingsStatus found = FindKey(path, &key);
    if (found != SettingsStatus::kOk) return found;
    // Collects the key's id and, level by level, those of its descendants. Values go first because
    // the tree is worked out from the rows of `keys`: once those are deleted, the ids needed to
    // find the values are gone.
    static constexpr const char* kTree =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
    {
      Statement s(m_db, (std::string(kTree) + "DELETE FROM vals WHERE key IN tree").c_str());
      s.Bind(1, key);
      const int rc = s.Step();
      if (rc != SQLITE_DONE) return StatusOf(rc);
    }
    Statement s(m_db, (std::string(kTree) + "DELETE FROM keys WHERE id IN tree").c_str());
    s.Bind(1, key);
    return StatusOf(s.Step());
  }

 private:
  static void ReadRow(const Statement& s, bool withData, SettingsValue* v) {
    v->name = s.Text(0);
    v->type = static_cast<uint32_t>(s.Int(1));
    if (withData) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 2));
      const int n = sqlite3_column_bytes(s.get(), 2);
      // SQLite returns a null pointer for a zero-length blob, so the range is kept empty in that
      // case. The blob is fetched before its byte count, as in Statement::Text.
      v->data.assign(p, p + (p == nullptr ? 0 : n));
      v->size = static_cast<uint32_t>(n);
    } else {
      v->size = static_cast<uint32_t>(s.Int(2));
    }
  }

  sqlite3* m_db;
};

class SqliteWriter final : public SettingsWriter {
 public:
  // Lives inside a single SqliteSettingsStore::Write call and works on that call's connection, so
  // its reads see the changes made earlier in the same callback before they are committed.
  explicit SqliteWriter(sqlite3* db) : m_tables(db) {}

  SettingsStatus CreateKey(const SettingsPath& key) override {
    int64_t id = 0;
    return m_tables.CreateKey(key, &id);
  }
  SettingsStatus SetValue(const SettingsPath& key, const std::string& name, uint32_t type,
                          const void* data, size_t size) override {
    return m_tables.SetValue(key, name, type, data, size);
  }
  SettingsStatus DeleteValue(const SettingsPath& key, const std::string& name) override {
    return m_tables.DeleteValue(key, name);
  }
  SettingsStatus DeleteKey(const SettingsPath& key) override { return m_tables.DeleteKey(key); }
  SettingsStatus QueryValue(const SettingsPath& key, const std::string& name,
                            SettingsValue* value) override {
    return m_tables.QueryValue(key, name, value);
  }
  SettingsStatus ListValues(const SettingsPath& key, bool withData,
                            std::vector<SettingsValue>* values) override {
    return m_tables.ListValues(key, withData, values);
  }
  SettingsStatus ListSubkeys(const SettingsPath& key, std::vector<std::string>* names) override {
    return m_tables.ListSubkeys(key, names);
  }

 private:
  Tables m_tables;
};

// For the key {"A", "B"} the result is {"Software", "Classes", "A", "B"}; an empty key gives
// Software\Classes itself.
SettingsPath ClassesPath(const SettingsPath& key) {
  SettingsPath path{"Software", "Classes"};
  path.insert(path.end(), key.begin(), key.end());
  return path;
}

class SqliteSettingsStore final : public SettingsStore {
 public:
  std::string Location(SettingsRoot root) const override {
    return root == SettingsRoot::kClasses ? std::string() : FileOf(root).path;
  }

  SettingsStatus KeyExists(SettingsRoot root, const SettingsPath& key) override {
    return Read(root, key, [](Tables& t, const SettingsPath& path) {
      int64_t id = 0;
      return t.FindKey(path, &id);
    });
  }

  SettingsStatus QueryValue(SettingsRoot root, const SettingsPath& key, const std::string& name,
                            SettingsValue* value) override {
    if (value == nullptr) return SettingsStatus::kInvalidArgument;
    return Read(root, key, [&](Tables& t, const SettingsPath& path) {
      int64_t id = 0;
      // The key is looked up before QueryValue checks the value name, so a missing key gives
      // kNotFound even when the name is invalid.
      const SettingsStatus found = t.FindKey(path, &id);
      if (found != SettingsStatus::kOk) return found;
      return t.QueryValue(path, name, value);
    });
  }

  SettingsStatus ListValues(SettingsRoot root, const SettingsPath& key, bool withData,
                            std::vector<SettingsValue>* values) override {
    if (values == nullptr) return SettingsStatus::kInvalidArgument;
    return Read(root, key, [&](Tables& t, const SettingsPath& path) {
      return t.ListValues(path, withData, values);
    });
  }

  SettingsStatus ListSubkeys(SettingsRoot root, const SettingsPath& key,
                             std::vector<std::string>* names) override {
    if (names == nullptr) return SettingsStatus::kInvalidArgument;
    if (!ValidPath(key)) return SettingsStatus::kInvalidArgument;
    if (root != SettingsRoot::kClasses) {
      return ReadOne(root, [&](Tables& t) { return t.ListSubkeys(key, names); });
    }
    // The classes view merges the subkeys of both roots, the user's first.
    std::vector<std::string> user;
    std::vector<std::string> machine;
    const SettingsPath path = ClassesPath(key);
    const SettingsStatus u =
        ReadOne(SettingsRoot::kUser, [&](Tables& t) { return t.ListSubkeys(path, &user); });
    if (u != SettingsStatus::kOk && u != SettingsStatus::kNotFound) return u;
    const SettingsStatus m = ReadOne(SettingsRoot::kMachine,
                                     [&](Tables& t) { return t.ListSubkeys(path, &machine); });
    if (m != SettingsStatus::kOk && m != SettingsStatus::kNotFound) return m;
    // One root having the key is enough, even if it has no subkeys: the result is then kOk with an
    // empty list. The two lists come from separate transactions on separate databases, so they are
    // not one common snapshot.
    if (u == SettingsStatus::kNotFound && m == SettingsStatus::kNotFound) {
      return SettingsStatus::kNotFound;
    }
    std::set<std::string> seen;
    std::vector<std::string> merged;
    for (const auto* list : {&user, &machine}) {
      for (const std::string& name : *list) {
        // With "Foo" and "Bar" from the user and "foo" and "Baz" from the machine, the result is
        // "Foo", "Bar", "Baz": the first spelling wins and the order of each list is kept.
        if (seen.insert(FoldCase(name)).second) merged.push_back(name);
      }
    }
    *names = std::move(merged);
    return SettingsStatus::kOk;
  }

  SettingsStatus Write(SettingsRoot root,
                       const std::function<SettingsStatus(SettingsWriter&)>& change) override {
    // The classes view spans two databases, so a change to it has no single target; callers write
    // to the user or machine root instead. An empty function is refused here because calling it
    // would throw.
    if (root == SettingsRoot::kClasses || !change) return SettingsStatus::kInvalidArgument;
    Connection db;
    SettingsStatus status = OpenForWrite(root, &db);
    if (status != SettingsStatus::kOk) return status;
    // Taking the write lock now lets the busy timeout do the waiting. A transaction that began as
    // a reader could fail at once on its first write if another process had committed in between.
    int rc = Exec(db.get(), "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return StatusOf(rc);
    SqliteWriter writer(db.get());
    try {
      // The callback decides the outcome: kOk commits, and any other status undoes all its changes
      // and is returned as it is. An exception also rolls back and then carries on to the caller.
      status = change(writer);
    } catch (...) {
      Exec(db.get(), "ROLLBACK");
      throw;
    }
    if (status != SettingsStatus::kOk) {
      Exec(db.get(), "ROLLBACK");
      return status;
    }
    rc = Exec(db.get(), "COMMIT");
    if (rc != SQLITE_OK) {
      Exec(db.get(), "ROLLBACK");
      return StatusOf(rc);
    }
    return SettingsStatus::kOk;
  }

 private:
  // Folds ASCII letters only, which matches SQLite's NOCASE, so the merged list treats two names
  // as equal exactly when the tables do.
  static std::string FoldCase(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }

  // Runs `query` on the database of one root inside a read transaction; a
  // missing database is an empty store (kNotFound for any key).
  template <class F>
  static SettingsStatus ReadOne(SettingsRoot root, F&& query) {
    Connection db;
    const SettingsStatus opened = OpenForRead(root, &db);
    if (opened != SettingsStatus::kOk) return opened;
    // The lookups along a path and the final query run as separate statements; the transaction
    // makes them see one state even if another process commits in between.
    const int rc = Exec(db.get(), "BEGIN");
    if (rc != SQLITE_OK) return StatusOf(rc);
    Tables tables(db.get());
    const SettingsStatus status = query(tables);
    Exec(db.get(), "COMMIT");
    return status;
  }

  // Runs `query`(tables, path) on one root, or for the classes view on the
  // user's Software\Classes and, when the key is not there, the machine's.
  template <class F>
  static SettingsStatus Read(SettingsRoot root, const SettingsPath& key, F&& query) {
    if (!ValidPath(key)) return SettingsStatus::kInvalidArgument;
    if (root != SettingsRoot::kClasses) {
      return ReadOne(root, [&](Tables& t) { return query(t, key); });
    }
    const SettingsPath path = ClassesPath(key);
    bool userHasKey = false;
    const SettingsStatus u = ReadOne(SettingsRoot::kUser, [&](Tables& t) {
      int64_t id = 0;
      const SettingsStatus found = t.FindKey(path, &id);
      if (found != SettingsStatus::kOk) return found;
      // Tells a key missing from the user's root apart from a value missing in an existing key,
      // since both give kNotFound. In the second case the user's key hides the machine's, and the
      // machine database is not consulted.
      userHasKey = true;
      return query(t, path);
    });
    if (userHasKey || (u != SettingsStatus::kOk && u != SettingsStatus::kNotFound)) return u;
    return ReadOne(SettingsRoot::kMachine, [&](Tables& t) { return query(t, path); });
  }
};

}  // namespace

SettingsStore& SettingsStore::Default() {
  // C++ guarantees that a local static is initialised once even when several threads arrive
  // together. As the object is not destroyed, it can still be used from destructors that run at
  // program exit.
  static SqliteSettingsStore* const store = new SqliteSettingsStore();  // never destroyed
  return *store;
}

}  // namespace tlk::platform
