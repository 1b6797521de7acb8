#pragma once

// The guest image a snapshot depends on. A restored guest reads its root
// file system from the image as the captured guest did, so a snapshot
// records the image's path and SHA-256 and a restore refuses an image that
// is gone or holds other bytes, before any VM exists.
#include <expected>
#include <string>

#include "vm/kvm/guest_image.h"
#include "vm/kvm/kvm_vm.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// SHA-256 (lower-case hex) of the image `image` mapped, read from its own
// descriptor. Digests are kept for the life of the process, keyed by the
// file's device, inode, size and modification and change times (to the
// nanosecond): a second snapshot of an unchanged image reads nothing.
std::expected<std::string, MicrovmError> guest_image_sha256(const GuestImage& image);

// What a snapshot of `vm` records: `config` with image_path and
// image_sha256 of the image the VM mapped, or both cleared when it has none.
std::expected<MicrovmConfig, MicrovmError> config_recording_image(const KvmVm& vm, const MicrovmConfig& config);

// Nothing to check when `config` records no image. An image path without
// a digest is refused ("snapshot names a guest image without its sha256:
// {path}"). Otherwise the recorded image must exist ("snapshot guest image is missing: {path}") and
// hash to the recorded digest ("snapshot guest image differs: {path} has
// sha256 {actual}, the snapshot needs {recorded}"); both backend errors.
std::expected<void, MicrovmError> check_snapshot_image(const MicrovmConfig& config);

}  // namespace quorrel::vm
