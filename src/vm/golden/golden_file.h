#pragma once

// Golden images on disk: the memory and runtime state of a booted microVM,
// saved by the first process that boots one so that later processes clone
// it instead of booting. The format is in golden_image_format.h.
//
// Writers never leave a torn file: each writes its own temporary in the same
// directory, fsyncs it and renames it over the image, so concurrent writers
// of one key leave one complete image. Readers treat the file as hostile:
// it must be a private regular file of the user's own, with one link, of
// exactly the size its header implies, for the key and memory size asked
// for, and its digest must match. Every load failure means "boot and persist
// again".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Temporaries of a writer that died are removed once they are this old.
inline constexpr std::int64_t kStaleGoldenTemporarySeconds = 300;

// "$HOME/.quorrel/golden" (not created here); a missing HOME is a
// snapshot-format error.
std::expected<std::filesystem::path, MicrovmError> golden_image_dir();

// "golden-" + the first 32 hexadecimal digits of SHA-256(key) + ".img".
std::string golden_image_file_name(std::string_view key);

// Writes the image for `key` into `dir` (missing components created private,
// see create_private_dirs) and returns its path. The memory is the first
// `memory_size` bytes of `memory_fd` (a sealed memfd: its contents must not
// change meanwhile), read with pread; its holes and all-zero pages stay holes
// of the file. The memory fd's file offset is moved (SEEK_DATA/SEEK_HOLE).
// Errors: key or state over its cap, memory_fd shorter than memory_size
// (invalid-config errors); I/O errors. On failure the temporary is removed
// and an existing image is left as it was.
std::expected<std::filesystem::path, MicrovmError> persist_golden_image(const std::filesystem::path& dir,
                                                                        std::string_view key,
                                                                        std::string_view runtime_state, int memory_fd,
                                                                        std::uint64_t memory_size);

struct LoadedGoldenImage {
  core::UniqueFd fd;                // the image file, open read-only
  std::uint64_t memory_offset = 0;  // page-aligned offset of the memory, for mmap(MAP_PRIVATE)
  std::uint64_t memory_size = 0;
  std::string runtime_state;
};

// Why an image could not be used; `text` names the file and the fault.
struct GoldenLoadError {
  enum class Reason : std::uint8_t {
    Missing,     // no file of that name
    Untrusted,   // symbolic link, not a regular file, several links, another owner, group/other access
    Malformed,   // size, magic, version, lengths or offsets not those of a valid image
    OtherImage,  // a valid header for another key or memory size
    Corrupt,     // the digest does not match the contents
    Io,          // reading failed
  };
  Reason reason = Reason::Io;
  std::string text;

  std::string to_string() const { return text; }
};

// Loads golden_image_file_name(key) from `dir`, reading only from the one
// descriptor it opens (O_NOFOLLOW, O_NONBLOCK) and checks. The whole file is
// read once to check the digest. The returned descriptor is the one that was
// checked; mapping it privately shows the checked memory as long as no
// process of the same user rewrites the file in place (writers rename).
std::expected<LoadedGoldenImage, GoldenLoadError> load_golden_image(const std::filesystem::path& dir,
                                                                    std::string_view key, std::uint64_t memory_size);

// Removes from `dir` every "golden-*.img" whose key `usable` refuses (an
// image of assets that changed or of another module version is never
// loaded again) or whose header cannot be read, and writers' temporaries
// older than kStaleGoldenTemporarySeconds (of any key). Other names are left
// alone; errors are ignored.
void remove_stale_golden_images(const std::filesystem::path& dir,
                                const std::function<bool(std::string_view key)>& usable);

}  // namespace quorrel::vm
