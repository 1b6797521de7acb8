/*
 * Turns the result of a guest file command into success or a MicrovmError, adding an excerpt of
 * standard error of bounded length for unexpected exit codes.
 */
#include "vm/guest_file_ops/command_check.h"

#include <string>

#include "core/utf8.h"

namespace quorrel::vm {

namespace {

constexpr std::size_t kStderrChars = 512;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first kStderrChars characters of lenient UTF-8 text, "..." appended
// when there were more.
std::string stderr_excerpt(std::string_view raw) {
  // Invalid bytes are replaced first, so the count below sees only well-formed characters.
  const std::string text = core::utf8_lossy(raw);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    // Characters are counted at their lead bytes, so the cut falls before the 513th character and
    // never splits one: 600 characters keep 512 plus "...", while exactly 512 come back whole.
    if (chars == kStderrChars) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

std::unexpected<MicrovmError> fail(std::string text) { return std::unexpected(MicrovmError::backend(std::move(text))); }

}  // namespace

std::expected<void, MicrovmError> ensure_success(const GuestCommandResult& result, std::string_view operation,
                                                 std::string_view path) {
  const std::string op(operation);
  const std::string p(path);
  // A timeout wins over any exit code the result also carries.
  if (result.timed_out) return fail("guest " + op + " timed out for " + p);
  if (!result.exit_code) return fail("guest " + op + " did not return an exit code for " + p);
  switch (*result.exit_code) {
    case 0: return {};
    // The kind the FS frames report with status 1.
    case 10: return std::unexpected(MicrovmError::guest_file(p, GuestFileErrorKind::from_status(1)));
    case 11: return fail("guest " + op + " target is not a directory: " + p);
    default:
      return fail("guest " + op + " failed for " + p + ": exit_code=" + std::to_string(*result.exit_code) +
                  ", stderr=" + stderr_excerpt(result.stderr_data));
  }
}

}  // namespace quorrel::vm
