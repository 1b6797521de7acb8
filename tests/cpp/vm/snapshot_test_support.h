#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorrel::vm::testing_support {

// Points HOME at a fresh private directory for the scope; restores the
// previous value (or its absence) and removes the directory afterwards.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = ::getenv("HOME")) old_ = old;
    char tmpl[] = "/tmp/quorrel-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::filesystem::remove_all(path_);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path snapshots() const { return path_ / ".quorrel" / "snapshots"; }
  // The snapshot directories that exist now.
  std::vector<std::filesystem::path> snapshot_dirs() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(snapshots(), ec)) out.push_back(e.path());
    return out;
  }

 private:
  std::optional<std::string> old_;
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Permission bits of a path (following links).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

}  // namespace quorrel::vm::testing_support
