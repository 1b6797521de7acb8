/*
 * Turns a kernel ELF image into guest memory contents and builds the Linux zero page that
 * describes the boot. load_elf_kernel copies each PT_LOAD segment, zeroes its bss and reports the
 * entry point and the highest end address. initrd_load_address places the initrd above that end.
 * build_zero_page records the entry, initrd and command-line addresses and an e820 map. Every read
 * from the image goes through check_byte_range and every address sum through add_overflows, so a
 * malformed image yields a MicrovmError instead of an out-of-range access.
 */
#include "vm/kvm/kernel_loader.h"

#include <cstring>

#include "core/little_endian.h"
#include "vm/kvm/guest_image.h"

namespace quorrel::vm {

namespace {

MicrovmError backend(std::string s) { return MicrovmError::backend(std::move(s)); }

// True when a + b wraps past 2^64; `out` then holds the wrapped sum, which callers discard.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

template <class T>
std::expected<T, MicrovmError> read_le(std::string_view file, std::uint64_t offset) {
  if (auto ok = check_byte_range(offset, sizeof(T), file.size()); !ok) return std::unexpected(ok.error());
  return core::load_le<T>(file.substr(offset));
}

// Stored with memcpy in host byte order, which is the zero page's little-endian order on an x86
// host; the offsets come from the fixed constants below.
void put_u8(ZeroPage& zp, std::size_t off, std::uint8_t v) { zp[off] = v; }
void put_u16(ZeroPage& zp, std::size_t off, std::uint16_t v) { std::memcpy(zp.data() + off, &v, 2); }
void put_u32(ZeroPage& zp, std::size_t off, std::uint32_t v) { std::memcpy(zp.data() + off, &v, 4); }
void put_u64(ZeroPage& zp, std::size_t off, std::uint64_t v) { std::memcpy(zp.data() + off, &v, 8); }

// Entries are 20 bytes each, starting at 0x2D0: an 8-byte address, an 8-byte size and a 4-byte
// type; index 2 lands at 0x2D0 + 40 = 0x2F8.
void put_e820(ZeroPage& zp, std::size_t index, std::uint64_t addr, std::uint64_t size, std::uint32_t type) {
  const std::size_t off = 0x2D0 + index * 20;
  put_u64(zp, off, addr);
  put_u64(zp, off + 8, size);
  put_u32(zp, off + 16, type);
}

}  // namespace

// A range ending exactly at `total` passes: offset 60, len 4, total 64 gives end 64 and succeeds,
// while len 5 fails; a zero length at offset == total also passes.
std::expected<void, MicrovmError> check_byte_range(std::uint64_t offset, std::uint64_t len, std::uint64_t total) {
  std::uint64_t end = 0;
  if (add_overflows(offset, len, end)) return std::unexpected(backend("byte range length calculation overflow"));
  if (end > total) {
    return std::unexpected(backend("byte range out of bounds: offset=" + std::to_string(offset) +
                                   ", len=" + std::to_string(len) + ", total=" + std::to_string(total)));
  }
  return {};
}

std::expected<void, MicrovmError> zero_guest_range(GuestMemory& memory, std::uint64_t address, std::uint64_t length) {
  static const std::string zeros(kZeroChunk, '\0');
  for (std::uint64_t done = 0; done < length; done += kZeroChunk) {
    std::uint64_t at = 0;
    if (add_overflows(address, done, at)) return std::unexpected(backend("guest memory zero address calculation overflow"));
    // For length 150000 the writes are 65536, 65536 and 18928 bytes; a zero length runs no write
    // and succeeds.
    const std::uint64_t n = std::min(kZeroChunk, length - done);
    if (auto ok = memory.write(at, std::string_view(zeros).substr(0, n)); !ok) return std::unexpected(backend(ok.error()));
  }
  return {};
}

std::expected<LoadedKernel, MicrovmError> load_elf_kernel(std::string_view elf, GuestMemory& memory,
                                                          std::uint64_t kernel_end) {
  // 64 bytes is the ELF64 header, which covers every field read at offsets 24 to 57, so the
  // unchecked dereferences below cannot meet an error.
  if (elf.size() < 64) return std::unexpected(backend("kernel image too short to parse ELF header"));
  if (elf.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return std::unexpected(backend("kernel image is not ELF format"));
  if (elf[4] != 2) return std::unexpected(backend("only 64-bit ELF vmlinux images are supported"));
  if (elf[5] != 1) return std::unexpected(backend("only little-endian ELF vmlinux images are supported"));

  const auto entry = *read_le<std::uint64_t>(elf, 24);
  const auto phoff = *read_le<std::uint64_t>(elf, 32);
  const auto phentsize = *read_le<std::uint16_t>(elf, 54);
  const auto phnum = *read_le<std::uint16_t>(elf, 56);
  // Two 16-bit factors cannot overflow 64 bits, and the whole program header table is
  // bounds-checked once before the loop.
  const std::uint64_t table_len = std::uint64_t{phentsize} * phnum;
  if (auto ok = check_byte_range(phoff, table_len, elf.size()); !ok) return std::unexpected(ok.error());

  bool any_load = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint64_t ph = 0;
    if (add_overflows(phoff, i * phentsize, ph)) {
      return std::unexpected(backend("ELF program header offset calculation overflow"));
    }
    auto p_type = read_le<std::uint32_t>(elf, ph);
    if (!p_type) return std::unexpected(p_type.error());
    // Only type 1 (PT_LOAD) segments are placed; others are skipped without reading their
    // remaining fields.
    if (*p_type != 1) continue;
    auto p_offset = read_le<std::uint64_t>(elf, ph + 8);
    auto p_vaddr = read_le<std::uint64_t>(elf, ph + 16);
    auto p_paddr = read_le<std::uint64_t>(elf, ph + 24);
    auto p_filesz = read_le<std::uint64_t>(elf, ph + 32);
    auto p_memsz = read_le<std::uint64_t>(elf, ph + 40);
    for (const auto* f : {&p_offset, &p_vaddr, &p_paddr, &p_filesz, &p_memsz}) {
      if (!*f) return std::unexpected(f->error());
    }
    // The physical address is used, falling back to the virtual one when p_paddr is 0.
    const std::uint64_t load = *p_paddr != 0 ? *p_paddr : *p_vaddr;
    // This check keeps memsz - filesz below from wrapping.
    if (*p_memsz < *p_filesz) {
      return std::unexpected(backend("ELF segment memsz is smaller than filesz: memsz=" + std::to_string(*p_memsz) +
                                     ", filesz=" + std::to_string(*p_filesz)));
    }
    if (auto ok = check_byte_range(*p_offset, *p_filesz, elf.size()); !ok) return std::unexpected(ok.error());
    // Example: load 0x1000000, filesz 0x5000, memsz 0x8000 copies 0x5000 file bytes, zeroes 0x3000
    // bytes from 0x1005000 and gives end 0x1008000.
    if (auto ok = memory.write(load, elf.substr(*p_offset, *p_filesz)); !ok) return std::unexpected(backend(ok.error()));
    std::uint64_t bss = 0;
    if (add_overflows(load, *p_filesz, bss)) return std::unexpected(backend("guest memory zero address calculation overflow"));
    std::uint64_t end = 0;
    // Computed before the zeroing, so an overflowing end fails before any bss byte is written.
    if (add_overflows(load, *p_memsz, end)) return std::unexpected(backend("ELF segment address calculation overflow"));
    if (auto ok = zero_guest_range(memory, bss, *p_memsz - *p_filesz); !ok) return std::unexpected(ok.error());
    // The result is the largest end over all segments and the caller's starting value, so it is
    // never below `kernel_end` as passed in.
    kernel_end = std::max(kernel_end, end);
    any_load = true;
  }
  if (!any_load) return std::unexpected(backend("ELF image contains no loadable PT_LOAD segment"));
  return LoadedKernel{entry, kernel_end};
}

// Example: kernel_end 0x1A34567 plus 0x200000 is 0x1C34567; adding 0xFFF and clearing the low 12
// bits gives 0x1C35000, while an already aligned sum stays unchanged.
std::expected<std::uint64_t, MicrovmError> initrd_load_address(std::uint64_t kernel_end) {
  std::uint64_t addr = 0;
  if (add_overflows(kernel_end, kInitrdGap, addr)) return std::unexpected(backend("initrd load address calculation overflow"));
  std::uint64_t rounded = 0;
  if (add_overflows(addr, 0xFFF, rounded)) return std::unexpected(backend("address alignment calculation overflow"));
  return rounded & ~std::uint64_t{0xFFF};
}

std::expected<ZeroPage, MicrovmError> build_zero_page(std::uint64_t kernel_entry, std::uint64_t initrd_addr,
                                                      std::uint64_t initrd_len, std::uint32_t memory_mb,
                                                      std::optional<GuestPhysicalRange> image) {
  // The size fields hold 32 bits, so after this check the high half written at 0x0C4 is always 0.
  if (initrd_len > 0xFFFFFFFFu) return std::unexpected(backend("initrd size exceeds u32 limit"));
  ZeroPage zp{};
  // The high 32 bits of the initrd address, initrd size and command-line address go here; their
  // low halves are written at 0x218, 0x21C and 0x228 below.
  put_u32(zp, 0x0C0, static_cast<std::uint32_t>(initrd_addr >> 32));
  put_u32(zp, 0x0C4, static_cast<std::uint32_t>(initrd_len >> 32));
  put_u32(zp, 0x0C8, static_cast<std::uint32_t>(kCommandLineAddress >> 32));
  put_u8(zp, 0x1EF, 0xFF);
  put_u16(zp, 0x1FE, 0xAA55);
  std::memcpy(zp.data() + 0x202, "HdrS", 4);
  put_u8(zp, 0x210, 0xFF);
  put_u8(zp, 0x211, 0x80);
  put_u32(zp, 0x214, static_cast<std::uint32_t>(kernel_entry));
  put_u32(zp, 0x218, static_cast<std::uint32_t>(initrd_addr));
  put_u32(zp, 0x21C, static_cast<std::uint32_t>(initrd_len));
  put_u32(zp, 0x228, static_cast<std::uint32_t>(kCommandLineAddress));
  put_u32(zp, 0x230, 0x1000000);
  std::uint8_t entries = 0;
  // Example: memory_mb 512 gives ram 0x20000000, so the second entry spans 0x100000 to 0x20000000
  // with size 0x1FF00000; memory_mb 1 gets only the low entry below 0x9FC00.
  const std::uint64_t ram = std::uint64_t{memory_mb} * 1048576;
  if (memory_mb != 0) put_e820(zp, entries++, 0, 0x9FC00, 1);
  if (memory_mb != 1) put_e820(zp, entries++, 0x100000, ram - 0x100000, 1);
  if (image) put_e820(zp, entries++, image->base, image->size, kE820LegacyPersistentMemory);
  put_u8(zp, 0x1E8, entries);
  return zp;
}

}  // namespace quorrel::vm
