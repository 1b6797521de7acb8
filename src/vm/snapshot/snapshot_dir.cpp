/*
 * Creates uniquely named snapshot directories under $HOME/.quorrel/snapshots and removes them.
 * Each name joins a nanosecond clock reading, the process id and a process-wide sequence number,
 * all in hex. create_snapshot_dir_with_clock retries up to kSnapshotDirAttempts times while mkdir
 * reports the name taken, drawing a fresh time and sequence each round. The clock is passed in, so
 * a caller can supply its own readings or failures.
 */
#include "vm/snapshot/snapshot_dir.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/io_error.h"
#include "vm/snapshot/private_dirs.h"

namespace quorrel::vm {

// Shared by every thread of the process; fetch_add gives each attempt a distinct value even when
// two threads read the same clock time.
std::atomic<std::uint64_t> SNAPSHOT_DIR_SEQUENCE{0};

namespace {

// Inserts each low nibble at the front, so 416 gives "1a0"; zero returns early because the loop
// would otherwise produce an empty string.
std::string hex(unsigned __int128 v) {
  if (v == 0) return "0";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), kHex[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return out;
}

std::unexpected<MicrovmError> io_error(int err) { return std::unexpected(MicrovmError::io(core::IoError::from_errno(err))); }

}  // namespace

std::expected<unsigned __int128, std::string> system_time_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A time before the epoch cannot be held in the unsigned result, so it is reported as a clock
  // failure.
  if (ts.tv_sec < 0) return std::unexpected(std::string("second time provided was later than self"));
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

std::string snapshot_dir_name(unsigned __int128 nanos, std::uint64_t pid, std::uint64_t sequence) {
  return hex(nanos) + "-" + hex(pid) + "-" + hex(sequence);
}

std::expected<std::filesystem::path, MicrovmError> create_snapshot_dir() { return create_snapshot_dir_with_clock(system_time_nanos); }

std::expected<std::filesystem::path, MicrovmError> create_snapshot_dir_with_clock(const SnapshotClock& clock) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::unexpected(MicrovmError::snapshot("HOME environment variable missing, cannot locate snapshot directory"));
  }
  const std::filesystem::path root = std::filesystem::path(home) / ".quorrel" / "snapshots";
  if (auto ok = create_private_dirs(root); !ok) return std::unexpected(ok.error());

  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (int attempt = 0; attempt < kSnapshotDirAttempts; ++attempt) {
    auto now = clock();
    if (!now) return std::unexpected(MicrovmError::snapshot("system time error: " + now.error()));
    const std::uint64_t sequence = SNAPSHOT_DIR_SEQUENCE.fetch_add(1);
    auto dir = root / snapshot_dir_name(*now, pid, sequence);
    // mkdir either creates the directory or fails, so success means no other caller holds this
    // name; EEXIST continues the loop, and any other errno ends it as an I/O error.
    if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return dir;
    if (errno != EEXIST) return io_error(errno);
  }
  return std::unexpected(MicrovmError::snapshot("failed to generate unique snapshot directory"));
}

void remove_snapshot_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace quorrel::vm
