// A file named on the command line, written so that it is never seen half
// done: the data go to a new temporary file beside it (same directory, so
// that the rename stays on one file system) and commit() renames that over
// the named file. Until then the named file keeps its old bytes; a failure,
// an exception or Ctrl-C leaves it as it was and removes the temporary (a
// second Ctrl-C too, through removeOnAbruptExit). Used from the tool's one
// thread.
//
// The temporary is created with mode 0666 less the umask, as any new file;
// when the named file exists, its permission bits are copied, so that
// replacing a private file keeps it private. A named file that exists and is
// not a regular file (/dev/full, a FIFO, /dev/stdout on a pipe) is written in
// place, as there is nothing to rename over; a symbolic link to a regular
// file is followed, so that the link stays.
#pragma once

#include <string>

namespace tlk {

class ReplacingFile final {
public:
  // Creates the temporary (or opens a file written in place). Throws
  // ToolError "cannot write NAME: ..." when that fails, e.g. for a folder
  // that does not exist or cannot be written, or a named file that exists
  // and may not be written.
  explicit ReplacingFile(const std::string& target);
  ~ReplacingFile();  // discard() unless committed
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The name the data are written under now: the temporary's path, or the
  // named file itself when it is written in place (for writers that open
  // the file by name).
  const std::string& path() const { return m_path; }
  // True when the named file is written directly (not a regular file).
  bool inPlace() const { return m_inPlace; }
  // The file named on the command line, for messages.
  const std::string& target() const { return m_target; }
  // The open descriptor of path(); the caller takes it over (closes it).
  // -1 on a second call.
  int releaseDescriptor();

  // Syncs the temporary and renames it over the named file. The descriptor
  // must be closed by then. Throws OutputError (the temporary is removed).
  void commit();
  // Renames the temporary to `other` instead, leaving the named file as it
  // was (where the bytes of an output that stopped part way are kept).
  // False when that fails (the temporary is removed) or when the file is
  // written in place (nothing is renamed then).
  bool commitAs(const std::string& other);
  // Removes the temporary; the named file stays as it was.
  void discard();

private:
  void finish();  // forgets the temporary, which is no longer ours to remove

  std::string m_target;  // as given
  std::string m_final;   // where commit() renames to: the target, its link followed
  std::string m_path;
  int m_fd = -1;
  bool m_inPlace = false;
  bool m_pending = false;  // the temporary exists and is ours
  int m_removalSlot = -1;
};

}  // namespace tlk
