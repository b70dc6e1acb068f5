// A temporary settings folder for one test: TLK_SETTINGS_DIR points at a new
// empty folder while the object lives, and the folder is removed and the
// variable restored afterwards. Used from the test's main thread.
#ifndef TLK_TESTS_SUPPORT_SETTINGS_DIR_H
#define TLK_TESTS_SUPPORT_SETTINGS_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tlk::test {

class TempSettingsDir {
 public:
  TempSettingsDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/tlk-settings-XXXXXX";
    if (const char* dir = mkdtemp(pattern.data())) m_path = dir;
    if (const char* old = std::getenv("TLK_SETTINGS_DIR")) {
      m_hadOld = true;
      m_old = old;
    }
    setenv("TLK_SETTINGS_DIR", m_path.c_str(), 1);
  }
  TempSettingsDir(const TempSettingsDir&) = delete;
  TempSettingsDir& operator=(const TempSettingsDir&) = delete;
  ~TempSettingsDir() {
    if (m_hadOld) {
      setenv("TLK_SETTINGS_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("TLK_SETTINGS_DIR");
    }
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_old;
  bool m_hadOld = false;
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SUPPORT_SETTINGS_DIR_H
