#pragma once

// QEMU has no way to add a persistent-memory range of a file to the e820
// map, so the guest's root file system image is loaded into RAM above the
// guest's own and the kernel is told (memmap=SIZE!START) that this RAM is
// persistent memory: the guest sees the same /dev/pmem0 as under our VMM.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

namespace quorrel::test {

struct QemuImageArguments {
  std::uint64_t memory_mb = 0;        // the value of -m
  std::string command_line_suffix;    // appended to the kernel command line
  std::vector<std::string> arguments; // appended to QEMU's arguments
};

// `image` empty: no image, the arguments are the plain guest's.
inline std::expected<QemuImageArguments, std::string> qemu_image_arguments(const std::string& image,
                                                                          std::uint64_t guest_memory_mb) {
  QemuImageArguments out;
  out.memory_mb = guest_memory_mb;
  if (image.empty()) return out;
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return std::unexpected("guest image " + image + ": " + std::strerror(errno));
  constexpr std::uint64_t kSectionMb = 128;  // the kernel's memory hotplug unit
  const std::uint64_t image_mb =
      (static_cast<std::uint64_t>(st.st_size) + (kSectionMb << 20) - 1) / (kSectionMb << 20) * kSectionMb;
  out.memory_mb += image_mb;
  out.command_line_suffix = " memmap=" + std::to_string(image_mb) + "M!" + std::to_string(guest_memory_mb) + "M";
  out.arguments = {"-device", "loader,file=" + image + ",addr=" + std::to_string(guest_memory_mb << 20) + ",force-raw=on"};
  return out;
}

}  // namespace quorrel::test
