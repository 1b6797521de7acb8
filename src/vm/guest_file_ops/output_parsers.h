#pragma once

// Parsers of the file scripts' standard output. Lines end at "\n" (a
// trailing "\r" is dropped, empty lines are skipped) and hold up to four
// tab-separated fields, the last keeping any further tabs.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vm/guest_file_ops/file_info.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Strict UTF-8 check of a script's standard output: the text itself, or the
// Backend error "guest output is not UTF-8: {}".
std::expected<std::string_view, MicrovmError> decode_guest_output(std::string_view output);

// "file", "dir", "symlink", "other", exactly; else the Backend error
// "unknown guest file type: {}".
std::expected<FileType, MicrovmError> parse_file_type(std::string_view text);

// "failed to parse guest file operation output: {message}; line={line}".
std::string parse_error(std::string_view message, std::string_view line);

// The first line of the stat script: kind, size (decimal), mode (hex),
// modified (decimal seconds, reported as milliseconds, saturating).
std::expected<FileStat, MicrovmError> parse_stat_output(std::string_view path, std::string_view output);

// Every line of the list script, in order; the first failing line ends it.
std::expected<std::vector<DirEntry>, MicrovmError> parse_list_output(std::string_view output);

}  // namespace quorrel::vm
