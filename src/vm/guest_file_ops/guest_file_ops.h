#pragma once

// File operations inside a microVM guest that run ordinary guest commands:
// metadata, listing, existence, removal and renaming. Each validates its
// path(s), runs one command through a GuestCommandRunner (no environment, no
// working directory, no per-command timeout), checks it with ensure_success
// and parses its standard output. Whole-file reads and writes use the FS
// frames instead (KvmBackend::read_file / write_file).
//
//   auto stat = quorrel::vm::stat_guest_path(quorrel::vm::command_runner(backend), "/sandbox/a.txt");

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/guest_file_ops/command_check.h"
#include "vm/guest_file_ops/file_info.h"
#include "vm/guest_file_ops/file_scripts.h"
#include "vm/guest_file_ops/guest_path.h"
#include "vm/guest_file_ops/output_parsers.h"
#include "vm/kvm/guest_command.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

class KvmBackend;

// Runs one argument vector as a guest command with empty options.
using GuestCommandRunner = std::function<std::expected<GuestCommandResult, MicrovmError>(const std::vector<std::string>&)>;

// run_command_with_options of `backend` with empty options; the backend must
// outlive the runner.
GuestCommandRunner command_runner(KvmBackend& backend);

std::expected<FileStat, MicrovmError> stat_guest_path(const GuestCommandRunner& run, std::string_view path);
std::expected<std::vector<DirEntry>, MicrovmError> list_guest_dir(const GuestCommandRunner& run, std::string_view path);
// Trimmed output "yes" or "no"; anything else is an error.
std::expected<bool, MicrovmError> guest_file_exists(const GuestCommandRunner& run, std::string_view path);
// "/bin/rm -f": a missing path succeeds, a directory fails.
std::expected<void, MicrovmError> remove_guest_file(const GuestCommandRunner& run, std::string_view path);
// "/bin/mv"; the source is validated before the target.
std::expected<void, MicrovmError> rename_guest_path(const GuestCommandRunner& run, std::string_view from,
                                                    std::string_view to);

}  // namespace quorrel::vm
