#include "os/host_path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

namespace quorrel::os {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

using Resolved = std::expected<HostPathAt, core::IoError>;

std::unexpected<core::IoError> os_error(int err) { return std::unexpected(core::IoError::from_errno(err)); }

struct Identity {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

core::UniqueFd open_root() { return core::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The root directories of the read-write trees, by identity, so that a tree
// is recognised however the walk reaches it.
class TreeRoots {
 public:
  explicit TreeRoots(std::span<const std::filesystem::path> trees) {
    for (const auto& tree : trees) {
      core::UniqueFd fd(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) continue;  // a missing tree holds nothing to protect
      if (auto id = identity_of(fd.get())) roots_.push_back(*id);
    }
  }

  bool is_root(int dir) const {
    const auto id = identity_of(dir);
    return id && std::find(roots_.begin(), roots_.end(), *id) != roots_.end();
  }

  // Whether `dir` is a tree root or lies beneath one, by walking ".." up to
  // the root of the file system (".." is never a symbolic link).
  bool at_or_beneath(int dir) const {
    core::UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
      if (is_root(cur.get())) return true;
      core::UniqueFd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent.valid() || identity_of(parent.get()) == identity_of(cur.get())) return false;
      cur = std::move(parent);
    }
    // Unreadable or absurdly deep: treat it as the sandbox's.
    return true;
  }

 private:
  std::vector<Identity> roots_;
};

void prepend_components(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::expected<std::string, core::IoError> read_link(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// One directory step beneath a tree: no symbolic link, no way out.
core::UniqueFd open_beneath(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return core::UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how)));
}

bool on_procfs(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

std::expected<HostPathAt, core::IoError> resolve_host_path(std::string_view path,
                                                           std::span<const std::filesystem::path> read_write_trees,
                                                           FinalLink final_link) {
  if (path.empty()) return os_error(ENOENT);
  const TreeRoots roots(read_write_trees);

  // A relative path is walked from the root through the working directory,
  // so that a working directory inside a tree is recognised as such.
  std::deque<std::string> pending;
  prepend_components(pending, path);
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return os_error(errno);
    prepend_components(pending, cwd);
  }

  core::UniqueFd cur = open_root();
  if (!cur.valid()) return os_error(errno);
  bool beneath = roots.is_root(cur.get());
  int links = 0;

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();

    if (beneath) {
      if (last) return HostPathAt{std::move(cur), std::move(name), true};
      core::UniqueFd next = open_beneath(cur.get(), name);
      if (!next.valid()) return os_error(errno);
      cur = std::move(next);
      continue;
    }

    // Outside every tree: the host's own path, links included.
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing last component is for the operation to report (or create).
      if (last) return HostPathAt{std::move(cur), std::move(name), false};
      return os_error(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (last && final_link == FinalLink::Keep) return HostPathAt{std::move(cur), std::move(name), false};
      if (on_procfs(cur.get())) {
        // procfs links (/proc/self/fd/N, /proc/self/cwd) name objects, not
        // paths: the kernel follows them, and where it lands decides.
        if (last) return HostPathAt{std::move(cur), std::move(name), false};
        core::UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return os_error(errno);
        cur = std::move(next);
        beneath = roots.at_or_beneath(cur.get());
        continue;
      }
      if (++links > kMaxLinks) return os_error(ELOOP);
      auto target = read_link(cur.get(), name);
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return os_error(ENOENT);
      prepend_components(pending, *target);
      if (target->front() == '/') {
        cur = open_root();
        if (!cur.valid()) return os_error(errno);
        beneath = roots.is_root(cur.get());
      }
      continue;
    }
    if (last) return HostPathAt{std::move(cur), std::move(name), false};
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    core::UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return os_error(errno);
    cur = std::move(next);
    beneath = roots.is_root(cur.get());
  }
  // The path (or the link it ended in) named a directory already reached.
  return HostPathAt{std::move(cur), ".", beneath};
}

}  // namespace quorrel::os
