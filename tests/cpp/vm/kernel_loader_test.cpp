/*
 * Tests the ELF kernel loader, the initrd placement rule and the zero-page builder against
 * hand-built byte images and a fresh 8 MiB guest memory. make_elf builds a minimal ELF64 image
 * from Segment descriptions. It sets the class and data bytes (f[4]=2, f[5]=1) that the error
 * cases later change. It also writes a 56-byte program header for each segment at 64 + 56*i and
 * appends the segment bytes in order. put patches fields in host byte order at any offset, so
 * error cases start from a valid image and corrupt exactly one field. The fixture fills guest
 * memory with 0xAA first, so loaded bytes, zeroed bytes and untouched bytes can be told apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "vm/kvm/kernel_loader.h"

namespace quorrel::vm {
namespace {

// One program header plus its file bytes. filesz_override lets the header claim more file bytes
// than data holds, which is how an out-of-range file slice is built.
struct Segment {
  std::uint32_t type = 1;
  std::uint64_t vaddr = 0, paddr = 0, memsz = 0;
  std::string data;
  std::optional<std::uint64_t> filesz_override;
};

Segment seg(std::uint32_t type, std::uint64_t vaddr, std::uint64_t paddr, std::uint64_t memsz, std::string data) {
  Segment s;
  s.type = type;
  s.vaddr = vaddr;
  s.paddr = paddr;
  s.memsz = memsz;
  s.data = std::move(data);
  return s;
}

template <class T>
void put(std::string& s, std::size_t off, T v) {
  // Grows the string when the field would run past its end, so header fields can be written before
  // the data area exists.
  if (s.size() < off + sizeof v) s.resize(off + sizeof v);
  std::memcpy(s.data() + off, &v, sizeof v);
}

// A minimal ELF64 image: header, program headers, then segment data.
std::string make_elf(const std::vector<Segment>& segs, std::uint64_t entry = 0x1000000) {
  // The ELF header is 64 bytes. The program header table starts right after it (phoff = 64,
  // written below), with 56-byte entries and the entry count in the 16-bit field at offset 56.
  std::string f(64, '\0');
  std::memcpy(f.data(), "\x7f" "ELF", 4);
  f[4] = 2;
  f[5] = 1;
  put<std::uint64_t>(f, 24, entry);
  put<std::uint64_t>(f, 32, 64);
  put<std::uint16_t>(f, 54, 56);
  put<std::uint16_t>(f, 56, static_cast<std::uint16_t>(segs.size()));
  // Data starts right after the table. With one segment that is 64 + 56 = 120, the offset in the
  // out-of-bounds file case, and 120 + 4 data bytes gives the total=124 in the error texts.
  std::uint64_t data_off = 64 + 56 * segs.size();
  f.resize(data_off);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = segs[i];
    const std::size_t ph = 64 + 56 * i;
    put<std::uint32_t>(f, ph, s.type);
    // Each header's file offset is the current string size, so it points exactly where the append
    // below puts that segment's bytes.
    put<std::uint64_t>(f, ph + 8, f.size());
    put<std::uint64_t>(f, ph + 16, s.vaddr);
    put<std::uint64_t>(f, ph + 24, s.paddr);
    put<std::uint64_t>(f, ph + 32, s.filesz_override.value_or(s.data.size()));
    put<std::uint64_t>(f, ph + 40, s.memsz);
    f += s.data;
  }
  return f;
}

class KernelLoader : public testing::Test {
 protected:
  void SetUp() override {
    auto m = GuestMemory::allocate(8 << 20);
    ASSERT_TRUE(m);
    mem_ = std::move(*m);
    // 0xAA marks untouched memory, so a zeroed bss byte or a byte written past p_memsz shows up.
    std::memset(mem_.host_address(), 0xAA, mem_.size());
  }
  std::uint8_t at(std::uint64_t gpa) const { return mem_.host_address()[gpa]; }
  GuestMemory mem_;
};

TEST_F(KernelLoader, PaddrZeroLoadsAtVaddrAndBssIsZeroedAcrossChunks) {
  // A little over three kZeroChunk units, so zeroing has to continue across chunk boundaries and
  // end inside a partial chunk.
  const std::uint64_t bss = 3 * kZeroChunk + 123;
  // The first PT_LOAD has paddr 0 and must land at its vaddr 0x100000. The type-4 segment must be
  // skipped. The third loads at paddr 0x300000, and its end 0x300000 + 16 = 0x300010 is the
  // largest end.
  auto elf = make_elf({seg(1, 0x100000, 0, 4 + bss, "abcd"), seg(4, 0, 0, 0, "note"),
                       seg(1, 0, 0x300000, 16, std::string(16, 'z'))},
                      0x100004);
  auto r = load_elf_kernel(elf, mem_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entry, 0x100004u);
  EXPECT_EQ(r->end, 0x300010u) << "maximum end over all PT_LOAD segments";
  EXPECT_EQ(std::memcmp(mem_.host_address() + 0x100000, "abcd", 4), 0);
  for (std::uint64_t i = 0; i < bss; ++i) ASSERT_EQ(at(0x100004 + i), 0) << "offset " << i;
  EXPECT_EQ(at(0x100004 + bss), 0xAA) << "nothing past p_memsz is touched";
  EXPECT_EQ(at(0x300000), 'z');
}

TEST_F(KernelLoader, Errors) {
  // Each broken image below starts from a valid one-segment image and changes a single field.
  std::string not_elf = make_elf({seg(1, 0x1000, 0x1000, 4, "abcd")});
  not_elf[0] = 'x';
  std::string elf32 = make_elf({seg(1, 0x1000, 0x1000, 4, "abcd")});
  elf32[4] = 1;
  std::string big_endian = make_elf({seg(1, 0x1000, 0x1000, 4, "abcd")});
  big_endian[5] = 2;
  std::string table_outside = make_elf({seg(1, 0x1000, 0x1000, 4, "abcd")});
  // Nine headers need 9 * 56 = 504 bytes from offset 64, far past the 124-byte file.
  put<std::uint16_t>(table_outside, 56, 9);
  std::string table_overflow = make_elf({seg(1, 0x1000, 0x1000, 4, "abcd")});
  // phoff near the u64 maximum makes phoff + table length wrap before any bounds check can compare
  // it.
  put<std::uint64_t>(table_overflow, 32, std::numeric_limits<std::uint64_t>::max() - 10);
  Segment outside = seg(1, 0x1000, 0x1000, 8, "abcd");
  // The header claims 8 file bytes at offset 120, which ends at 128, but the file has only 124
  // bytes.
  outside.filesz_override = 8;
  // 0x7FFFFE + 4 = 0x800002, two bytes past the 8388608-byte guest memory.
  Segment beyond_ram = seg(1, 0, 0x7FFFFE, 4, "abcd");
  // paddr 0x1000 + memsz u64-max wraps, so the segment end cannot be computed.
  Segment end_overflow = seg(1, 0, 0x1000, std::numeric_limits<std::uint64_t>::max(), "");

  // The first case is one byte short of the 64-byte header.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(63, '\0'), "kernel image too short to parse ELF header"},
      {not_elf, "kernel image is not ELF format"},
      {elf32, "only 64-bit ELF vmlinux images are supported"},
      {big_endian, "only little-endian ELF vmlinux images are supported"},
      {make_elf({seg(4, 0, 0, 0, "x")}), "ELF image contains no loadable PT_LOAD segment"},
      {make_elf({seg(1, 0x1000, 0x1000, 2, "abcd")}), "ELF segment memsz is smaller than filesz: memsz=2, filesz=4"},
      {table_outside, "byte range out of bounds: offset=64, len=504, total=124"},
      {table_overflow, "byte range length calculation overflow"},
      {make_elf({outside}), "byte range out of bounds: offset=120, len=8, total=124"},
      {make_elf({beyond_ram}), "guest memory range out of bounds: address=0x7ffffe, len=4, size=8388608"},
      {make_elf({end_overflow}), "ELF segment address calculation overflow"},
  };
  for (const auto& [image, message] : cases) {
    auto r = load_elf_kernel(image, mem_);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind(), MicrovmError::Kind::Backend);
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(InitrdPlacement, AfterKernelEndPlusTwoMiBAligned) {
  // The expected values match adding 2 MiB and then rounding up to 4 KiB. For example 0x1F00123 +
  // 0x200000 = 0x2100123 rounds up to 0x2101000, while 0x1200000 is already aligned.
  EXPECT_EQ(*initrd_load_address(0x1F00123), 0x2101000u);
  EXPECT_EQ(*initrd_load_address(0x1000000), 0x1200000u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // max - 0x100000 + 0x200000 overflows the addition. max - 0x200000 + 0x200000 equals max, so
  // only the rounding step overflows.
  EXPECT_EQ(initrd_load_address(max - 0x100000).error().text(), "initrd load address calculation overflow");
  EXPECT_EQ(initrd_load_address(max - 0x200000).error().text(), "address alignment calculation overflow");
}

TEST(ZeroPage, FieldsAndE820For64MiB) {
  // The initrd size argument works out to 0x10 + 5 = 21. The initrd address 0x123456789000 appears
  // split: the high part 0x1234 at 0x0C0 and the low 32 bits 0x56789000 at 0x218.
  auto zp = build_zero_page(0x1000000, 0x123456789000, 0x1'0000'0010 - 0x1'0000'0000 + 5, 64);
  ASSERT_TRUE(zp);
  auto u8 = [&](std::size_t o) { return (*zp)[o]; };
  auto u16 = [&](std::size_t o) { std::uint16_t v; std::memcpy(&v, zp->data() + o, 2); return v; };
  auto u32 = [&](std::size_t o) { std::uint32_t v; std::memcpy(&v, zp->data() + o, 4); return v; };
  auto u64 = [&](std::size_t o) { std::uint64_t v; std::memcpy(&v, zp->data() + o, 8); return v; };
  EXPECT_EQ(u32(0x0C0), 0x1234u);
  EXPECT_EQ(u32(0x0C4), 0u);
  EXPECT_EQ(u32(0x0C8), 0u);
  EXPECT_EQ(u8(0x1E8), 2);
  EXPECT_EQ(u8(0x1EF), 0xFF);
  EXPECT_EQ(u16(0x1FE), 0xAA55);
  EXPECT_EQ(std::memcmp(zp->data() + 0x202, "HdrS", 4), 0);
  EXPECT_EQ(u8(0x210), 0xFF);
  EXPECT_EQ(u8(0x211), 0x80);
  EXPECT_EQ(u32(0x214), 0x1000000u);
  EXPECT_EQ(u32(0x218), 0x56789000u);
  EXPECT_EQ(u32(0x21C), 21u);
  EXPECT_EQ(u32(0x228), 0x20000u);
  EXPECT_EQ(u32(0x230), 0x1000000u);
  EXPECT_EQ(u64(0x2D0), 0u);
  // Two 20-byte memory-map entries follow: [0, 0x9FC00) and [0x100000, 0x100000 + 0x3F00000),
  // which together end at 64 MiB. Each is followed by type 1.
  EXPECT_EQ(u64(0x2D8), 0x9FC00u);
  EXPECT_EQ(u32(0x2E0), 1u);
  EXPECT_EQ(u64(0x2E4), 0x100000u);
  EXPECT_EQ(u64(0x2EC), 0x3F00000u);
  EXPECT_EQ(u32(0x2F4), 1u);
  std::size_t nonzero = 0;
  for (auto b : *zp) nonzero += b != 0;
  EXPECT_EQ(nonzero, 26u) << "every other byte stays zero";
  // A size of 2^32 does not fit the 32-bit initrd size field.
  EXPECT_EQ(build_zero_page(0, 0, 0x1'0000'0000, 64).error().text(), "initrd size exceeds u32 limit");
  EXPECT_EQ(kKernelCommandLine.size(), 180u);
}

TEST(ZeroPage, GuestImageIsAThirdE820EntryAndChangesNothingElse) {
  const auto without = build_zero_page(0x1000000, 0x2000000, 4096, 3072);
  // The optional range adds a third 20-byte entry at 0x2F8, with base 4 GiB, size 6 MiB and type
  // 12, and bumps the entry count at 0x1E8 from 2 to 3. Every other byte must match the page built
  // without it.
  const auto with = build_zero_page(0x1000000, 0x2000000, 4096, 3072, GuestPhysicalRange{0x1'0000'0000, 0x60'0000});
  ASSERT_TRUE(without && with);
  ZeroPage expected = *without;
  expected[0x1E8] = 3;
  const std::uint64_t base = 0x1'0000'0000, size = 0x60'0000;
  const std::uint32_t type = 12;
  std::memcpy(expected.data() + 0x2F8, &base, 8);
  std::memcpy(expected.data() + 0x300, &size, 8);
  std::memcpy(expected.data() + 0x308, &type, 4);
  EXPECT_EQ(*with, expected);
  // Passing std::nullopt explicitly must give the same page as omitting the argument.
  EXPECT_EQ(*without, *build_zero_page(0x1000000, 0x2000000, 4096, 3072, std::nullopt));
}

}  // namespace
}  // namespace quorrel::vm
