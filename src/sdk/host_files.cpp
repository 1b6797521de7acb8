/*
 * Performs host-side file operations for the OS isolation level. Each public function first checks
 * the path with validate_host_file_path or validate_path, except list_host_dir, and rejects an
 * embedded NUL. Reads, writes, removals and renames then go through os::resolve_host_path, which
 * splits the path into a directory descriptor and a final name. The *at system calls act on that
 * pair, so the read-write trees' no-follow rule holds. stat, exists and listing use plain path
 * calls instead. Failures become SdkError I/O errors, built either from errno or as custom
 * InvalidInput messages that name the path.
 */
#include "sdk/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "os/host_path.h"
#include "os/path_check.h"
#include "sdk/os_command.h"

namespace quorrel::sdk {

namespace {

SdkError last_io_error() { return SdkError::io(core::IoError::last_os_error()); }
// Used for codes already in hand, such as EISDIR or the codes the core fd helpers return.
SdkError io_error(int err) { return SdkError::io(core::IoError::from_errno(err)); }

// A host path as a C string; the kernel cannot be given one with NUL in it.
SdkResult<std::string> c_path(std::string_view path) {
  // A string_view can carry a NUL that c_str() would silently cut short, which would name a
  // different file.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SdkError::io(
        core::IoError::custom(core::IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte")));
  }
  return std::string(path);
}

SdkResult<void> checked(std::string_view path) {
  if (auto r = os::validate_path(path); !r) return std::unexpected(from_sandbox_execute_error(std::move(r.error())));
  return {};
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// FinalLink decides whether a symbolic link in the last component is resolved. Read and write pass
// Follow, while remove and rename pass Keep so they act on the link itself.
SdkResult<os::HostPathAt> resolved(std::string_view path, ReadWriteTrees trees, os::FinalLink final_link) {
  auto at = os::resolve_host_path(path, trees, final_link);
  if (!at) return std::unexpected(SdkError::io(std::move(at.error())));
  return std::move(*at);
}

// Opens the file a resolved path names. Beneath a read-write tree the name is
// never followed if it is a symbolic link, and opening does not wait for a
// FIFO's other end (the sandbox may have left one in place of a file).
SdkResult<core::UniqueFd> open_resolved(const os::HostPathAt& at, int flags) {
  // The caller's own O_NONBLOCK request is remembered because beneath a tree the flag is forced on
  // for the open. It must be cleared afterwards unless the caller asked for it.
  const bool keep_nonblocking = (flags & O_NONBLOCK) != 0;
  // With O_NOFOLLOW, openat fails instead of following a link planted as the final name.
  if (at.beneath_tree) flags |= O_NOFOLLOW | O_NONBLOCK;
  core::UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(last_io_error());
  if (at.beneath_tree && !keep_nonblocking) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // Only the added flag is cleared. If F_GETFL fails, the descriptor is left as it was opened.
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

SdkError refused_read(std::string_view path, const std::string& reason) {
  return SdkError::io(
      core::IoError::custom(core::IoErrorKind::InvalidInput, "cannot read " + std::string(path) + ": " + reason));
}

SdkError too_large(std::string_view path, const std::string& size) {
  return refused_read(path, "file too large (" + size + "; the limit is " + std::to_string(kMaxHostReadFileBytes) +
                                " bytes)");
}

// Reached only after the directory and regular-file checks fail. The mode comes from fstat on an
// open descriptor, so a symbolic link never shows up here.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

std::optional<std::int64_t> modified_millis(const struct stat& st) {
  // A negative tv_sec gives an absent time. Otherwise the sub-second part is truncated: 2 s plus
  // 999999999 ns gives 2999 ms.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

SdkResult<std::string> read_host_file(std::string_view path, ReadWriteTrees trees) {
  if (auto r = validate_host_file_path(path); !r) return std::unexpected(r.error());
  if (auto p = c_path(path); !p) return std::unexpected(p.error());
  auto at = resolved(path, trees, os::FinalLink::Follow);
  if (!at) return std::unexpected(at.error());
  // Non-blocking, so that a FIFO put in place of a file cannot hold the host
  // in open(); it is refused below like any other file that is not regular.
  auto fd = open_resolved(*at, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_io_error());
  // A directory gets EISDIR rather than the "not a regular file" message.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));  // as read(2) would say
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused_read(path, "not a regular file (" + std::string(file_kind(st.st_mode)) + ")"));
  }
  // A negative st_size counts as 0, so the cast cannot wrap.
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  // This check runs before any reading, so a huge sparse file is refused without allocating memory
  // for it.
  if (size > kMaxHostReadFileBytes) return std::unexpected(too_large(path, std::to_string(size) + " bytes"));
  std::string data;
  if (auto ok = core::append_fd_contents(fd->get(), data, kMaxHostReadFileBytes); !ok) {
    return std::unexpected(io_error(ok.error()));
  }
  // The size came from fstat before the read, so a file that grows afterwards is caught only by
  // this second check.
  if (data.size() > kMaxHostReadFileBytes) return std::unexpected(too_large(path, "it grew while being read"));
  return data;
}

SdkResult<void> write_host_file(std::string_view path, std::string_view data, ReadWriteTrees trees) {
  if (auto r = validate_host_file_path(path); !r) return r;
  if (auto p = c_path(path); !p) return std::unexpected(p.error());
  auto at = resolved(path, trees, os::FinalLink::Follow);
  if (!at) return std::unexpected(at.error());
  // No O_NONBLOCK is requested. Beneath a tree open_resolved adds it just for the open and then
  // clears it, so the writes that follow block normally.
  auto fd = open_resolved(*at, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = core::write_all(fd->get(), data); !ok) return std::unexpected(io_error(ok.error()));
  return {};
}

// Uses plain stat, not resolved, so symbolic links are followed everywhere, including beneath the
// read-write trees.
SdkResult<FileStat> stat_host_path(std::string_view path) {
  if (auto r = checked(path); !r) return std::unexpected(r.error());
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return std::unexpected(last_io_error());
  return FileStat{
      .is_dir = S_ISDIR(st.st_mode),
      .is_file = S_ISREG(st.st_mode),
      .size = static_cast<std::uint64_t>(st.st_size),
      .mode = static_cast<std::uint32_t>(st.st_mode),
      .modified_ms = modified_millis(st),
  };
}

// Unlike the other functions, no path check is made, and opendir follows symbolic links in the
// path.
SdkResult<std::vector<DirEntry>> list_host_dir(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  DirStream dir(::opendir(p->c_str()));
  if (!dir) return std::unexpected(last_io_error());
  const int dir_fd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      break;  // the end, or a directory that cannot be read further
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // This is relative to the open directory and does not follow links. A link is therefore
    // reported with is_symlink true, file_type "other", and the size of the link itself.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(DirEntry{
        .name = core::utf8_lossy(name),
        .file_type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other",
        .size = static_cast<std::uint64_t>(st.st_size),
        .is_symlink = S_ISLNK(st.st_mode),
    });
  }
  return entries;
}

SdkResult<bool> host_path_exists(std::string_view path) {
  if (auto r = checked(path); !r) return std::unexpected(r.error());
  // An embedded NUL is reported as "does not exist" rather than as an error, unlike the other
  // functions.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

SdkResult<void> remove_host_path(std::string_view path, ReadWriteTrees trees) {
  if (auto r = checked(path); !r) return r;
  if (auto p = c_path(path); !p) return std::unexpected(p.error());
  auto at = resolved(path, trees, os::FinalLink::Keep);
  if (!at) return std::unexpected(at.error());
  // Beneath a tree the entry itself is examined (a link is removed, not
  // followed); elsewhere the path is followed as the host sees it.
  struct stat st {};
  const int stat_flags = at->beneath_tree ? AT_SYMLINK_NOFOLLOW : 0;
  // If fstatat fails, is_dir is false, so unlinkat runs without AT_REMOVEDIR and its own error is
  // returned.
  const bool is_dir = ::fstatat(at->dir.get(), at->name.c_str(), &st, stat_flags) == 0 && S_ISDIR(st.st_mode);
  // AT_REMOVEDIR removes only an empty directory; a non-empty one fails with the kernel's error.
  if (::unlinkat(at->dir.get(), at->name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(last_io_error());
  }
  return {};
}

SdkResult<void> rename_host_path(std::string_view from, std::string_view to, ReadWriteTrees trees) {
  if (auto r = checked(from); !r) return r;
  if (auto r = checked(to); !r) return r;
  if (auto f = c_path(from); !f) return std::unexpected(f.error());
  if (auto t = c_path(to); !t) return std::unexpected(t.error());
  // Both sides are resolved with Keep, so a symbolic link is renamed itself rather than its
  // target. The source is resolved first, so its error is the one reported when both are bad.
  auto source = resolved(from, trees, os::FinalLink::Keep);
  if (!source) return std::unexpected(source.error());
  auto target = resolved(to, trees, os::FinalLink::Keep);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str()) != 0) {
    return std::unexpected(last_io_error());
  }
  return {};
}

}  // namespace quorrel::sdk
