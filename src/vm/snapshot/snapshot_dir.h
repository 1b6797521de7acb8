#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Taken (and incremented) once per attempt to name a snapshot directory.
extern std::atomic<std::uint64_t> SNAPSHOT_DIR_SEQUENCE;

inline constexpr int kSnapshotDirAttempts = 32;

// Nanoseconds since the Unix epoch, or the text of a clock failure.
using SnapshotClock = std::function<std::expected<unsigned __int128, std::string>()>;
// The system real-time clock; a time before the epoch is an error.
std::expected<unsigned __int128, std::string> system_time_nanos();

// "{t}-{p}-{s}" in lower-case hexadecimal without leading zeros.
std::string snapshot_dir_name(unsigned __int128 nanos, std::uint64_t pid, std::uint64_t sequence);

// Creates "$HOME/.quorrel/snapshots" (missing components included) and in it
// a new, empty directory named by snapshot_dir_name; returns its path. Every
// directory created is private to the user (0700 before the umask): the
// snapshots hold whole guest memories. Errors: HOME unset (snapshot-format
// error, nothing created), file-system failures (I/O error), a time before
// the epoch ("system time error: …"), 32 names already taken ("failed to
// generate unique snapshot directory").
std::expected<std::filesystem::path, MicrovmError> create_snapshot_dir();
std::expected<std::filesystem::path, MicrovmError> create_snapshot_dir_with_clock(const SnapshotClock& clock);

// Removes a directory tree, ignoring every error.
void remove_snapshot_dir(const std::filesystem::path& dir);

}  // namespace quorrel::vm
