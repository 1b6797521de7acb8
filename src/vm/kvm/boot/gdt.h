#pragma once

// The boot GDT: one table of segment descriptors from which both the bytes
// written into guest memory and the kvm_segment values loaded into the
// vCPU are derived, so the two cannot disagree.
#include <linux/kvm.h>

#include <array>
#include <cstdint>

namespace quorrel::vm::boot_gdt {

// Descriptor type nibbles (S=1: code/data; S=0: system).
inline constexpr std::uint8_t kTypeDataReadWriteAccessed = 0x3;
inline constexpr std::uint8_t kTypeCodeExecReadAccessed = 0xB;
inline constexpr std::uint8_t kTypeBusyTss64 = 0xB;

struct Descriptor {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;  // 20 bits; in 4 KiB units when granularity is set
  std::uint8_t type = 0;
  bool code_or_data = false;  // S
  std::uint8_t dpl = 0;
  bool present = false;
  bool long_mode = false;         // L
  bool default_32bit = false;     // D/B
  bool page_granularity = false;  // G
};

// The architectural 8-byte encoding of a descriptor.
constexpr std::uint64_t encode(const Descriptor& d) {
  const std::uint64_t access = (std::uint64_t{d.present} << 7) | (std::uint64_t{d.dpl & 3u} << 5) |
                               (std::uint64_t{d.code_or_data} << 4) | (d.type & 0xFu);
  const std::uint64_t flags = (std::uint64_t{d.page_granularity} << 3) | (std::uint64_t{d.default_32bit} << 2) |
                              (std::uint64_t{d.long_mode} << 1);
  return (d.limit & 0xFFFFull) | (std::uint64_t{d.base & 0xFFFFFFu} << 16) | (access << 40) |
         (std::uint64_t{(d.limit >> 16) & 0xFu} << 48) | (flags << 52) | (std::uint64_t{d.base >> 24} << 56);
}

inline constexpr Descriptor kNull{};
inline constexpr Descriptor kCode64{.base = 0, .limit = 0xFFFFF, .type = kTypeCodeExecReadAccessed,
                                    .code_or_data = true, .present = true, .long_mode = true,
                                    .page_granularity = true};
inline constexpr Descriptor kData{.base = 0, .limit = 0xFFFFF, .type = kTypeDataReadWriteAccessed,
                                  .code_or_data = true, .present = true, .default_32bit = true,
                                  .page_granularity = true};
inline constexpr Descriptor kTask{.base = 0, .limit = 0xFFFFF, .type = kTypeBusyTss64, .present = true,
                                  .page_granularity = true};

// In table order; a selector is its index times 8.
inline constexpr std::array<Descriptor, 4> kTable = {kNull, kCode64, kData, kTask};
inline constexpr std::uint16_t kCodeSelector = 1 * 8;
inline constexpr std::uint16_t kDataSelector = 2 * 8;
inline constexpr std::uint16_t kTaskSelector = 3 * 8;

// The encodings a 64-bit Linux boot expects (flat code, flat data, busy TSS).
static_assert(encode(kCode64) == 0x00AF9B000000FFFF);
static_assert(encode(kData) == 0x00CF93000000FFFF);
static_assert(encode(kTask) == 0x008F8B000000FFFF);

// The hidden part of a segment register loaded from descriptor `d`.
inline kvm_segment to_kvm_segment(const Descriptor& d, std::uint16_t selector) {
  kvm_segment s{};
  s.base = d.base;
  s.limit = d.page_granularity ? (d.limit << 12) | 0xFFF : d.limit;
  s.selector = selector;
  s.type = d.type;
  s.present = d.present;
  s.dpl = d.dpl;
  s.db = d.default_32bit;
  s.s = d.code_or_data;
  s.l = d.long_mode;
  s.g = d.page_granularity;
  return s;
}

}  // namespace quorrel::vm::boot_gdt
