/*
 * Carries out stat, directory listing, existence checks, removal and renaming of guest paths by
 * running commands through a GuestCommandRunner. Every operation validates its path first, so an
 * invalid path never reaches the guest. The script-based operations run a shell script on the
 * path, require the command to succeed and its output to be UTF-8, and hand the text to a parser.
 * Removal and renaming run /bin/rm and /bin/mv directly and discard the output.
 */
#include "vm/guest_file_ops/guest_file_ops.h"

#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

namespace {

// Validates, runs and checks one command; gives its standard output.
std::expected<std::string, MicrovmError> run_checked(const GuestCommandRunner& run, const std::vector<std::string>& argv,
                                                     std::string_view operation, std::string_view path) {
  // A runner failure is passed on unchanged; a command that did run is then judged by
  // ensure_success, whose error names the operation and the path.
  auto result = run(argv);
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto ok = ensure_success(*result, operation, path); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(result->stdout_data);
}

// Validates the path, runs one file script on it and checks its output is text.
std::expected<std::string, MicrovmError> run_script(const GuestCommandRunner& run, std::string_view script,
                                                    std::string_view operation, std::string_view path) {
  if (auto ok = validate_guest_path(path); !ok) return std::unexpected(std::move(ok.error()));
  auto out = run_checked(run, shell_script_command(script, path), operation, path);
  if (!out) return std::unexpected(std::move(out.error()));
  // The check only rejects non-UTF-8 output; the original owning string is returned, not the view,
  // so callers never hold a view into a local.
  if (auto text = decode_guest_output(*out); !text) return std::unexpected(std::move(text.error()));
  return out;
}

// Strips spaces, tabs, newlines, carriage returns, form feeds and vertical tabs from both ends;
// "yes\n" gives "yes", and an all-blank string gives an empty view.
std::string_view trim_ascii_whitespace(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

GuestCommandRunner command_runner(KvmBackend& backend) {
  // The lambda captures the backend by reference rather than copying it, and each call passes
  // empty options.
  return [&backend](const std::vector<std::string>& argv) { return backend.run_command_with_options(argv, {}); };
}

std::expected<FileStat, MicrovmError> stat_guest_path(const GuestCommandRunner& run, std::string_view path) {
  auto text = run_script(run, kStatScript, "stat", path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_stat_output(path, *text);
}

std::expected<std::vector<DirEntry>, MicrovmError> list_guest_dir(const GuestCommandRunner& run, std::string_view path) {
  auto text = run_script(run, kListScript, "list_dir", path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_list_output(*text);
}

std::expected<bool, MicrovmError> guest_file_exists(const GuestCommandRunner& run, std::string_view path) {
  auto text = run_script(run, kExistsScript, "file_exists", path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Trimming lets the script's trailing newline through, so "yes\n" counts as true; "Yes" or
  // "true" reach the error, which quotes the trimmed text.
  const std::string_view answer = trim_ascii_whitespace(*text);
  if (answer == "yes") return true;
  if (answer == "no") return false;
  return std::unexpected(MicrovmError::backend("guest file_exists returned unexpected output for " + std::string(path) +
                                               ": " + std::string(answer)));
}

std::expected<void, MicrovmError> remove_guest_file(const GuestCommandRunner& run, std::string_view path) {
  if (auto ok = validate_guest_path(path); !ok) return std::unexpected(std::move(ok.error()));
  // Standard output is ignored; only the status check decides the result.
  auto out = run_checked(run, {"/bin/rm", "-f", std::string(path)}, "remove_file", path);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::expected<void, MicrovmError> rename_guest_path(const GuestCommandRunner& run, std::string_view from,
                                                    std::string_view to) {
  if (auto ok = validate_guest_path(from); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_guest_path(to); !ok) return std::unexpected(std::move(ok.error()));
  // Errors from the move name only the source path.
  auto out = run_checked(run, {"/bin/mv", std::string(from), std::string(to)}, "rename", from);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

}  // namespace quorrel::vm
