/*
 * Turns the text printed by the guest file scripts into FileStat and DirEntry values. output_lines
 * cuts the output into non-empty lines, split_fields cuts each line into up to four tab-separated
 * fields, and parse_unsigned converts the numeric fields with overflow checks. Each parser checks
 * every field before it builds its result. Every failure becomes a Backend error, and line
 * failures quote the offending line through parse_error.
 */
#include "vm/guest_file_ops/output_parsers.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/utf8.h"

namespace quorrel::vm {

namespace {

// A line split at tabs into at most four fields.
struct Fields {
  std::array<std::optional<std::string_view>, 4> field;
};

Fields split_fields(std::string_view line) {
  Fields f;
  std::size_t start = 0;
  for (std::size_t i = 0; i < f.field.size(); ++i) {
    // The fourth field never searches for a tab, so "file\t3\t0\ta\tb" yields the name "a\tb". A
    // line with fewer tabs leaves the later fields as empty optionals, while "file\t" gives a
    // second field that is present but empty.
    const std::size_t tab = i + 1 < f.field.size() ? line.find('\t', start) : std::string_view::npos;
    if (tab == std::string_view::npos) {
      f.field[i] = line.substr(start);
      break;
    }
    f.field[i] = line.substr(start, tab - start);
    start = tab + 1;
  }
  return f;
}

// The non-empty lines of the output, trailing carriage returns dropped.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // Only one trailing carriage return is removed, so CRLF output parses like LF output;
    // "a\r\n\nb" gives the lines "a" and "b".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Unsigned number in base 10 or 16 that must fit `max`, with the standard
// library's wording of integer parse failures.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // No sign, prefix or whitespace is accepted, and letters are digits only in base 16.
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected("invalid digit found in string");
    }
    // The check comes before the multiply so that value never wraps: with a 32-bit max, hex
    // "100000000" fails at its last digit, because 0x10000000 exceeds (0xFFFFFFFF - 0) / 16 =
    // 0x0FFFFFFF.
    if (value > (max - digit) / base) return std::unexpected("number too large to fit in target type");
    value = value * base + digit;
  }
  return value;
}

std::unexpected<MicrovmError> line_error(std::string_view message, std::string_view line) {
  return std::unexpected(MicrovmError::backend(parse_error(message, line)));
}

}  // namespace

std::expected<std::string_view, MicrovmError> decode_guest_output(std::string_view output) {
  // The returned view points into the caller's output, so it is valid only as long as that string
  // is.
  if (auto bad = core::describe_utf8_error(output)) return std::unexpected(MicrovmError::backend("guest output is not UTF-8: " + *bad));
  return output;
}

std::string_view file_type_name(FileType type) {
  switch (type) {
    case FileType::File: return "file";
    case FileType::Dir: return "dir";
    case FileType::Symlink: return "symlink";
    case FileType::Other: return "other";
  }
  // Reached only for a value outside the four enumerators.
  return "other";
}

std::expected<FileType, MicrovmError> parse_file_type(std::string_view text) {
  for (FileType t : {FileType::File, FileType::Dir, FileType::Symlink, FileType::Other}) {
    if (text == file_type_name(t)) return t;
  }
  return std::unexpected(MicrovmError::backend("unknown guest file type: " + std::string(text)));
}

std::string parse_error(std::string_view message, std::string_view line) {
  return "failed to parse guest file operation output: " + std::string(message) + "; line=" + std::string(line);
}

std::expected<FileStat, MicrovmError> parse_stat_output(std::string_view path, std::string_view output) {
  const auto lines = output_lines(output);
  // Only the first non-empty line is read; any further lines are ignored.
  if (lines.empty()) return std::unexpected(MicrovmError::backend("guest stat returned empty output"));
  const std::string_view line = lines.front();
  const auto [kind, size_text, mode_text, modified_text] = split_fields(line).field;
  if (!kind) return line_error("missing type", line);
  if (!size_text) return line_error("missing size", line);
  if (!mode_text) return line_error("missing mode", line);
  if (!modified_text) return line_error("missing modified timestamp", line);

  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  // Fields are checked in the order size, mode, timestamp, and the type name comes last, so a line
  // with both a bad size and an unknown type reports the size.
  auto size = parse_unsigned(*size_text, 10, u64_max);
  if (!size) return line_error("invalid size: " + size.error(), line);
  // Bounding the mode to 32 bits here makes the later narrowing cast lossless.
  auto mode = parse_unsigned(*mode_text, 16, std::numeric_limits<std::uint32_t>::max());
  if (!mode) return line_error("invalid mode: " + mode.error(), line);
  auto modified = parse_unsigned(*modified_text, 10, u64_max);
  if (!modified) return line_error("invalid modified timestamp: " + modified.error(), line);
  auto type = parse_file_type(*kind);
  if (!type) return std::unexpected(std::move(type.error()));

  FileStat stat;
  stat.path = std::string(path);
  // A symlink or other entry has both flags false.
  stat.is_dir = *type == FileType::Dir;
  stat.is_file = *type == FileType::File;
  stat.size = *size;
  stat.mode = static_cast<std::uint32_t>(*mode);
  // Seconds become milliseconds and saturate instead of wrapping: any value above
  // 18446744073709551 seconds reports the 64-bit maximum.
  stat.modified_ms = *modified > u64_max / 1000 ? u64_max : *modified * 1000;
  return stat;
}

std::expected<std::vector<DirEntry>, MicrovmError> parse_list_output(std::string_view output) {
  std::vector<DirEntry> entries;
  // Empty output gives an empty list, and entries keep the script's line order.
  for (std::string_view line : output_lines(output)) {
    const auto [kind, size_text, symlink_flag, name] = split_fields(line).field;
    if (!kind) return line_error("missing type", line);
    if (!size_text) return line_error("missing size", line);
    if (!symlink_flag) return line_error("missing symlink flag", line);
    if (!name) return line_error("missing name", line);
    auto size = parse_unsigned(*size_text, 10, std::numeric_limits<std::uint64_t>::max());
    if (!size) return line_error("invalid size: " + size.error(), line);
    // Only the exact strings "0" and "1" pass, so "true" or " 1" fail.
    if (*symlink_flag != "0" && *symlink_flag != "1") {
      return line_error("invalid symlink flag: " + std::string(*symlink_flag), line);
    }
    auto type = parse_file_type(*kind);
    if (!type) return std::unexpected(std::move(type.error()));
    entries.push_back(DirEntry{std::string(*name), *type, *size, *symlink_flag == "1"});
  }
  return entries;
}

}  // namespace quorrel::vm
