#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vm/kvm/state/backend_tail.h"

namespace quorrel::vm::testing_support {

// A backend tail with every field away from its default.
inline BackendTail sample_backend_tail() {
  BackendTail t;
  t.booted = true;
  t.guest_ready = true;
  t.last_exit = KvmExitReason::Shutdown;
  t.last_command = "EXEC:5:{...}\n";
  t.console_output = std::string("READY\n\0\xff", 8);
  t.serial_input = {'E', 'X', 0, 0xFF};
  t.serial_registers = {0x01, 0x83, 0x0B, 0xB0, 0x5A, 0x0C, 0x00};
  t.kernel_entry = 0x1000000;
  t.kernel_end = 0x1234567;
  t.boot_params_addr = 0x7000;
  t.cmdline_addr = 0x20000;
  t.initrd_addr = 0x1600000;
  return t;
}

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

// What a snapshot file can be replaced with, and the error of reading the
// snapshot then.
struct FileReplacement {
  const char* name;
  // Puts the replacement at `target` (which does not exist); `good_copy` is
  // a regular file with the original content elsewhere.
  std::function<void(const std::filesystem::path& target, const std::filesystem::path& good_copy)> make;
  std::string error;  // "{path}" stands for the target's path

  std::string error_for(const std::filesystem::path& target) const {
    std::string text = error;
    return text.replace(text.find("{path}"), 6, target.string());
  }
};

inline const std::vector<FileReplacement>& file_replacements() {
  static const std::vector<FileReplacement> all = {
      {"FIFO", [](const auto& p, const auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "invalid snapshot format: snapshot file is not a regular file: {path}"},
      {"symbolic link to /dev/zero", [](const auto& p, const auto&) { std::filesystem::create_symlink("/dev/zero", p); },
       "invalid snapshot format: snapshot file is a symbolic link: {path}"},
      {"directory", [](const auto& p, const auto&) { std::filesystem::create_directory(p); },
       "invalid snapshot format: snapshot file is not a regular file: {path}"},
      {"symbolic link to a good copy", [](const auto& p, const auto& good) { std::filesystem::create_symlink(good, p); },
       "invalid snapshot format: snapshot file is a symbolic link: {path}"},
  };
  return all;
}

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
