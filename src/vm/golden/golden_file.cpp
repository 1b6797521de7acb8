/*
 * Writes, checks and prunes golden image files. persist_golden_image makes a uniquely named
 * temporary, sizes it with ftruncate, writes the prefix and copies the memory, writing only
 * non-zero pages. It hashes the prefix, the padding and the memory, stores the SHA-256 at
 * digest_offset, then fsyncs the file and renames it into place. load_golden_image checks the
 * descriptor it opened, cross-checks the header against a recomputed layout, compares the stored
 * key and rehashes the file through its extents, with holes read as zeros.
 * remove_stale_golden_images deletes refused images and old temporaries.
 */
#include "vm/golden/golden_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/io_error.h"
#include "vm/golden/file_extents.h"
#include "vm/golden/golden_image_format.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/private_dirs.h"
#include "vm/snapshot/snapshot_file.h"

namespace quorrel::vm {

namespace {

// The piece size of copying and hashing: bounds the memory used whatever the
// guest size.
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::string_view kImagePrefix = "golden-";
constexpr std::string_view kImageSuffix = ".img";
// Temporary names are the final name plus ".tmp-", so each contains ".img.tmp-"; a temporary ends
// in a hex digit and so never ends in ".img".
constexpr std::string_view kTemporaryMarker = ".img.tmp-";
constexpr int kTemporaryNameAttempts = 32;

// Shared by every thread of the process; fetch_add hands each attempt its own number, and the pid
// in the name separates processes.
std::atomic<std::uint64_t> golden_temporary_sequence{0};

// Lowercase hexadecimal without leading zeros, e.g. 255 gives "ff"; 20 bytes hold the 16 digits of
// the largest value plus the terminator.
std::string hex(std::uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

std::unexpected<MicrovmError> io_error(int err) {
  return std::unexpected(MicrovmError::io(core::IoError::from_errno(err)));
}

// pwrite may write fewer bytes than asked, so this loops until size bytes are written and retries
// on EINTR; the file offset of fd is left as it was.
std::expected<void, MicrovmError> write_fd_at(int fd, std::uint64_t offset, const char* data, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Feeds `length` zero bytes to the digest.
void hash_zeros(Sha256Stream& digest, const std::vector<char>& zeros, std::uint64_t length) {
  // zeros must be non-empty: with a zero-sized buffer n stays 0 and a non-zero length never
  // shrinks.
  while (length > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), length);
    digest.update(std::string_view(zeros.data(), n));
    length -= n;
  }
}

bool all_zero(const char* p, std::size_t n) {
  // Compared one page at a time against a single static zero page; a last piece shorter than a
  // page gets a shorter memcmp.
  static constexpr char kZeroPage[kGoldenPageSize] = {};
  while (n > 0) {
    const std::size_t piece = std::min<std::size_t>(n, sizeof kZeroPage);
    if (std::memcmp(p, kZeroPage, piece) != 0) return false;
    p += piece;
    n -= piece;
  }
  return true;
}

// Writes the pages of `chunk` (which lies at `file_offset` in the image) that
// are not all zero, a run of them per pwrite; zero pages stay holes.
std::expected<void, MicrovmError> write_nonzero_pages(int fd, std::uint64_t file_offset, const char* chunk,
                                                      std::size_t size) {
  // With pages D, Z, D of size P: at Z the run [0, P) is written and both ends move to 2P; the
  // last D moves run_end to 3P, and that run is written after the loop.
  std::size_t run_start = 0;
  std::size_t run_end = 0;  // [run_start, run_end): pages to write, not yet written
  for (std::size_t page = 0; page < size; page += kGoldenPageSize) {
    const std::size_t n = std::min<std::size_t>(kGoldenPageSize, size - page);
    if (all_zero(chunk + page, n)) {
      if (run_end > run_start) {
        if (auto ok = write_fd_at(fd, file_offset + run_start, chunk + run_start, run_end - run_start); !ok) return ok;
      }
      // The next run starts empty just past the zero page, which reads as zero only because the
      // image was ftruncated to full size first.
      run_start = run_end = page + n;
    } else {
      run_end = page + n;
    }
  }
  if (run_end > run_start) return write_fd_at(fd, file_offset + run_start, chunk + run_start, run_end - run_start);
  return {};
}

// A writer's temporary file: removed when it goes away unless renamed.
class TemporaryImage {
 public:
  TemporaryImage(std::filesystem::path path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TemporaryImage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryImage(TemporaryImage&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TemporaryImage& operator=(TemporaryImage&&) = delete;

  int fd() const { return fd_.get(); }

  // fsync, close and rename onto `target`; the temporary is gone afterwards
  // whatever happens.
  std::expected<void, MicrovmError> commit(const std::filesystem::path& target) {
    if (::fsync(fd_.get()) != 0) return io_error(errno);
    // release() comes first so the UniqueFd does not close the descriptor a second time; if rename
    // then fails, the destructor still unlinks the temporary.
    if (::close(fd_.release()) != 0) return io_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return io_error(errno);
    path_.clear();
    return {};
  }

 private:
  std::filesystem::path path_;
  core::UniqueFd fd_;
};

// E.g. d/golden-X.img with pid 0x1f4 and sequence 3 gives d/golden-X.img.tmp-1f4-3; O_EXCL never
// reuses an existing file, and O_NOFOLLOW refuses a final symbolic link.
std::expected<TemporaryImage, MicrovmError> create_temporary_image(const std::filesystem::path& final_path) {
  const std::string pid = hex(static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::uint64_t sequence = golden_temporary_sequence.fetch_add(1);
    std::filesystem::path path = final_path;
    path += ".tmp-" + pid + "-" + hex(sequence);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return io_error(errno);
    // Wrapped before fchmod so that a failing fchmod also unlinks the file.
    TemporaryImage temporary(std::move(path), core::UniqueFd(fd));
    // 0600 whatever the umask: the owner must be able to read the image back.
    if (::fchmod(fd, 0600) != 0) return io_error(errno);
    return temporary;
  }
  return std::unexpected(MicrovmError::io(core::IoError::custom(
      core::IoErrorKind::AlreadyExists, "failed to generate unique golden image temporary name")));
}

// What a walk over a file does with each piece of data it read: `offset` is
// the piece's offset in the file walked.
using DataPieceVisitor = std::function<std::expected<void, MicrovmError>(std::uint64_t offset, std::string_view bytes)>;

// Feeds bytes [begin, end) of `fd` to `digest`, exactly as a reader sees
// them: data extents read in kCopyChunk pieces (each also handed to
// `on_data`, if given), holes as zeros without reading them.
std::expected<void, MicrovmError> digest_range(int fd, std::uint64_t begin, std::uint64_t end, Sha256Stream& digest,
                                               const DataPieceVisitor& on_data = nullptr) {
  // buffer is refilled for each read, and zeros stands for hole bytes, so holes are hashed without
  // reading them.
  std::vector<char> buffer(kCopyChunk);
  const std::vector<char> zeros(kCopyChunk);
  return for_each_extent(
      fd, begin, end,
      [&](ExtentKind kind, std::uint64_t offset, std::uint64_t length) -> std::expected<void, MicrovmError> {
        if (kind == ExtentKind::Hole) {
          hash_zeros(digest, zeros, length);
          return {};
        }
        // A data extent is read in pieces of at most kCopyChunk bytes: one of 2.5 MiB is read as
        // 1, 1 and 0.5 MiB.
        for (std::uint64_t done = 0; done < length;) {
          const std::size_t n = std::min<std::uint64_t>(buffer.size(), length - done);
          if (auto ok = read_fd_at(fd, offset + done, buffer.data(), n); !ok) return ok;
          const std::string_view piece(buffer.data(), n);
          digest.update(piece);
          if (on_data) {
            if (auto ok = on_data(offset + done, piece); !ok) return ok;
          }
          done += n;
        }
        return {};
      });
}

// Copies the memory into the image at layout.memory_offset, skipping holes
// and zero pages, and feeds every memory byte to `digest`.
std::expected<void, MicrovmError> copy_memory(int memory_fd, int image_fd, const GoldenImageLayout& layout,
                                              Sha256Stream& digest) {
  // A piece at memory offset o is written at layout.memory_offset + o. Memory holes never reach
  // the callback, so they stay holes of the image.
  return digest_range(memory_fd, 0, layout.memory_size, digest, [&](std::uint64_t offset, std::string_view piece) {
    return write_nonzero_pages(image_fd, layout.memory_offset + offset, piece.data(), piece.size());
  });
}

// Makes the rename itself durable; a failure to open or fsync the directory is ignored, since the
// image is already in place.
void sync_dir(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::unexpected<GoldenLoadError> load_error(GoldenLoadError::Reason reason, const std::filesystem::path& path,
                                            std::string_view what) {
  return std::unexpected(GoldenLoadError{reason, "golden image " + path.string() + ": " + std::string(what)});
}

std::unexpected<GoldenLoadError> load_io_error(const std::filesystem::path& path, const MicrovmError& e) {
  return load_error(GoldenLoadError::Reason::Io, path, e.to_string());
}

// The digest of bytes [prefix.size(), layout.digest_offset) of `fd`, after
// `prefix` (which the caller read from the file's start).
std::expected<Sha256Digest, MicrovmError> digest_image(int fd, std::string_view prefix,
                                                       const GoldenImageLayout& layout) {
  // prefix stands for the first bytes of the file, which are hashed from memory instead of being
  // read again.
  Sha256Stream digest;
  digest.update(prefix);
  auto walked = digest_range(fd, prefix.size(), layout.digest_offset, digest);
  if (!walked) return std::unexpected(walked.error());
  return digest.finish();
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::expected<std::filesystem::path, MicrovmError> golden_image_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::unexpected(
        MicrovmError::snapshot("HOME environment variable missing, cannot locate golden image directory"));
  }
  return std::filesystem::path(home) / ".quorrel" / "golden";
}

std::string golden_image_file_name(std::string_view key) {
  // Only the first 32 of the 64 hex digits are kept; two keys that share them share a file name,
  // and the load catches that by comparing the stored key.
  return std::string(kImagePrefix) + memory_sha256_hex(key).substr(0, 32) + std::string(kImageSuffix);
}

std::expected<std::filesystem::path, MicrovmError> persist_golden_image(const std::filesystem::path& dir,
                                                                        std::string_view key,
                                                                        std::string_view runtime_state, int memory_fd,
                                                                        std::uint64_t memory_size) {
  const auto layout = golden_image_layout(key.size(), runtime_state.size(), memory_size);
  if (!layout) {
    return std::unexpected(MicrovmError::invalid_config("golden image too large: key of " + std::to_string(key.size()) +
                                                        " bytes (at most " + std::to_string(kMaxGoldenKeyBytes) +
                                                        "), runtime state of " + std::to_string(runtime_state.size()) +
                                                        " bytes (at most " + std::to_string(kMaxGoldenStateBytes) +
                                                        "), memory of " + std::to_string(memory_size) + " bytes"));
  }
  struct stat memory_stat {};
  if (::fstat(memory_fd, &memory_stat) != 0) return io_error(errno);
  if (static_cast<std::uint64_t>(memory_stat.st_size) < memory_size) {
    return std::unexpected(MicrovmError::invalid_config("golden image memory has " +
                                                        std::to_string(memory_stat.st_size) +
                                                        " bytes, expected at least " + std::to_string(memory_size)));
  }
  if (auto ok = create_private_dirs(dir); !ok) return std::unexpected(ok.error());

  const std::filesystem::path final_path = dir / golden_image_file_name(key);
  auto temporary = create_temporary_image(final_path);
  if (!temporary) return std::unexpected(temporary.error());
  const int fd = temporary->fd();
  // Sizing the file first makes every byte that is never written read as zero; the padding, the
  // zero pages and the memory holes rely on this.
  if (::ftruncate(fd, static_cast<off_t>(layout->file_size)) != 0) return io_error(errno);

  const std::string prefix = encode_golden_prefix(key, runtime_state, *layout);
  if (auto ok = write_fd_at(fd, 0, prefix.data(), prefix.size()); !ok) return std::unexpected(ok.error());
  Sha256Stream digest;
  digest.update(prefix);
  // The gap between the end of the state and the memory is never written, so it is hashed as the
  // zeros a reader will find there.
  hash_zeros(digest, std::vector<char>(kGoldenPageSize), layout->memory_offset - layout->state_end);
  // Memory bytes are hashed next, in file order, so the writer hashes the same byte sequence that
  // a reader gets by walking the file.
  if (auto ok = copy_memory(memory_fd, fd, *layout, digest); !ok) return std::unexpected(ok.error());
  auto sum = digest.finish();
  if (!sum) return std::unexpected(sum.error());
  const auto* sum_bytes = reinterpret_cast<const char*>(sum->data());
  // The digest is stored at digest_offset, where the hashed range stops.
  if (auto ok = write_fd_at(fd, layout->digest_offset, sum_bytes, sum->size()); !ok) return std::unexpected(ok.error());

  // Every earlier return destroys the temporary, which unlinks it; commit leaves no temporary
  // either way.
  if (auto ok = temporary->commit(final_path); !ok) return std::unexpected(ok.error());
  sync_dir(dir);
  return final_path;
}

std::expected<LoadedGoldenImage, GoldenLoadError> load_golden_image(const std::filesystem::path& dir,
                                                                    std::string_view key, std::uint64_t memory_size) {
  using Reason = GoldenLoadError::Reason;
  // The file is opened only once; every later check and read uses this descriptor, so a file put
  // under the name afterwards is not the one checked.
  const std::filesystem::path path = dir / golden_image_file_name(key);
  // O_NONBLOCK: opening a FIFO without a writer returns at once.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return load_error(Reason::Missing, path, "no such file");
    if (err == ELOOP) return load_error(Reason::Untrusted, path, "is a symbolic link");
    return load_io_error(path, MicrovmError::io(core::IoError::from_errno(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return load_io_error(path, MicrovmError::io(core::IoError::last_os_error()));
  // fstat works on the open descriptor, so the checks describe the very file that will be read and
  // returned.
  if (!S_ISREG(st.st_mode)) return load_error(Reason::Untrusted, path, "is not a regular file");
  // Exactly one link is required, so the file is not also reachable under another name.
  if (st.st_nlink != 1) {
    return load_error(Reason::Untrusted, path, "has " + std::to_string(st.st_nlink) + " links, expected 1");
  }
  if (st.st_uid != ::geteuid()) {
    return load_error(Reason::Untrusted, path,
                      "is owned by uid " + std::to_string(st.st_uid) + ", expected " + std::to_string(::geteuid()));
  }
  // Any group or other permission bit is refused, e.g. mode 0640 or 0604.
  if ((st.st_mode & 077) != 0) {
    return load_error(Reason::Untrusted, path,
                      "has mode " + mode_text(st.st_mode) + ", which gives access to group or others");
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kGoldenHeaderSize) {
    return load_error(Reason::Malformed, path,
                      "file of " + std::to_string(file_size) + " bytes is shorter than the header");
  }

  std::string prefix(kGoldenHeaderSize, '\0');
  if (auto ok = read_fd_at(fd.get(), 0, prefix.data(), prefix.size()); !ok) return load_io_error(path, ok.error());
  auto header = decode_golden_header(prefix);
  if (!header) return load_error(Reason::Malformed, path, header.error());
  // The layout is recomputed from the header's lengths, and the header's memory offset and the
  // file size must match it, so a header cannot point reads elsewhere.
  const auto layout = golden_image_layout(header->key_size, header->state_size, header->memory_size);
  if (!layout) {
    return load_error(Reason::Malformed, path,
                      "header lengths out of range: key " + std::to_string(header->key_size) + ", runtime state " +
                          std::to_string(header->state_size) + ", memory " + std::to_string(header->memory_size));
  }
  if (header->memory_offset != layout->memory_offset) {
    return load_error(Reason::Malformed, path,
                      "memory offset " + std::to_string(header->memory_offset) + ", expected " +
                          std::to_string(layout->memory_offset));
  }
  if (file_size != layout->file_size) {
    return load_error(
        Reason::Malformed, path,
        "file has " + std::to_string(file_size) + " bytes, its header implies " + std::to_string(layout->file_size));
  }
  if (header->memory_size != memory_size) {
    return load_error(
        Reason::OtherImage, path,
        "holds " + std::to_string(header->memory_size) + " bytes of memory, expected " + std::to_string(memory_size));
  }

  // The sizes fit the file, so these reads are backed by it.
  prefix.resize(layout->state_end);
  // The key and the state are read in one piece, after the header that prefix already holds.
  if (auto ok = read_fd_at(fd.get(), kGoldenHeaderSize, prefix.data() + kGoldenHeaderSize,
                           layout->state_end - kGoldenHeaderSize);
      !ok) {
    return load_io_error(path, ok.error());
  }
  const std::string_view stored_key = std::string_view(prefix).substr(layout->key_offset, header->key_size);
  // The full key is compared, since the file name carries only part of its hash.
  if (stored_key != key) return load_error(Reason::OtherImage, path, "is for another key");

  // The file is hashed up to digest_offset with holes counted as zeros, matching what the writer
  // hashed.
  auto actual = digest_image(fd.get(), prefix, *layout);
  if (!actual) return load_io_error(path, actual.error());
  Sha256Digest stored{};
  if (auto ok = read_fd_at(fd.get(), layout->digest_offset, reinterpret_cast<char*>(stored.data()), stored.size());
      !ok) {
    return load_io_error(path, ok.error());
  }
  if (stored != *actual) {
    return load_error(Reason::Corrupt, path,
                      "digest mismatch: stored " + digest_to_hex(stored) + ", actual " + digest_to_hex(*actual));
  }

  LoadedGoldenImage image;
  image.fd = std::move(fd);
  image.memory_offset = layout->memory_offset;
  image.memory_size = layout->memory_size;
  image.runtime_state = prefix.substr(layout->state_offset, header->state_size);
  return image;
}

namespace {

// The key an image file was written for, read from its header alone.
std::optional<std::string> stored_key(int dir_fd, const char* name) {
  core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string header(kGoldenHeaderSize, '\0');
  if (!read_fd_at(fd.get(), 0, header.data(), header.size())) return std::nullopt;
  auto decoded = decode_golden_header(header);
  if (!decoded || decoded->key_size > kMaxGoldenKeyBytes) return std::nullopt;
  std::string key(decoded->key_size, '\0');
  if (!read_fd_at(fd.get(), kGoldenHeaderSize, key.data(), key.size())) return std::nullopt;
  return key;
}

}  // namespace

void remove_stale_golden_images(const std::filesystem::path& dir,
                                const std::function<bool(std::string_view key)>& usable) {
  // A missing or unreadable directory, or one reached through a symbolic link, is left alone.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  // On success the DIR owns dir_fd; on failure the descriptor is closed here.
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kImagePrefix)) continue;
    struct stat st {};
    // Directories, and entries fstatat cannot read, are skipped; AT_SYMLINK_NOFOLLOW means a
    // symbolic link is judged by its own mtime.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const bool image = name.ends_with(kImageSuffix);
    // A temporary is stale once its mtime is more than 300 seconds old: 301 seconds qualifies,
    // exactly 300 does not.
    const bool stale_temporary = name.find(kTemporaryMarker) != std::string_view::npos &&
                                 now.tv_sec - st.st_mtim.tv_sec > kStaleGoldenTemporarySeconds;
    // The && runs the lambda only for ".img" names, so only those headers are opened; a refused
    // key or an unreadable header both mark the image.
    const bool unusable_image = image && [&] {
      auto key = stored_key(dir_fd, entry->d_name);
      return !key || !usable(*key);
    }();
    // Flag 0 makes unlinkat remove only non-directory entries; a failure is ignored and the scan
    // goes on.
    if (unusable_image || stale_temporary) (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);  // closes dir_fd too
}

}  // namespace quorrel::vm
