/* Commands that look at guest-physical memory: the e820 map the host
   handed over, and reads and writes anywhere below 8 GiB (where the host
   places the read-only guest image, above RAM). */
#include "agent.h"

/* The host's page tables map the first GiB; the directories below map the
   GiBs from 1 to 8 with 2 MiB pages the first time a command needs them. */
#define HOST_PDPT 0xA000ull
#define FIRST_EXTRA_GIB 1
#define MAPPED_GIBS 8
#define PAGE_PRESENT 1ull
#define PAGE_WRITABLE 2ull
#define PAGE_HUGE 0x80ull
#define ENTRIES 512

static uint64_t directories[MAPPED_GIBS - FIRST_EXTRA_GIB][ENTRIES] __attribute__((aligned(4096)));
static int high_memory_mapped;

static void map_high_memory(void) {
  if (high_memory_mapped) return;
  volatile uint64_t* pdpt = (volatile uint64_t*)HOST_PDPT;
  for (int g = FIRST_EXTRA_GIB; g < MAPPED_GIBS; ++g) {
    uint64_t* pd = directories[g - FIRST_EXTRA_GIB];
    for (int i = 0; i < ENTRIES; ++i) {
      pd[i] = ((uint64_t)g << 30) + ((uint64_t)i << 21) + (PAGE_PRESENT | PAGE_WRITABLE | PAGE_HUGE);
    }
    pdpt[g] = (uint64_t)pd | PAGE_PRESENT | PAGE_WRITABLE;  /* identity map: virtual = physical */
  }
  uint64_t cr3;
  __asm__ volatile("mov %%cr3, %0" : "=r"(cr3));
  __asm__ volatile("mov %0, %%cr3" ::"r"(cr3) : "memory");
  high_memory_mapped = 1;
}

static int parse_address(const char* s, uint64_t* out) {
  int64_t v = 0;
  if (!parse_i64(s, &v) || v < 0 || (uint64_t)v >= ((uint64_t)MAPPED_GIBS << 30)) return 0;
  *out = (uint64_t)v;
  return 1;
}

static void put_hex_byte(char* at, uint8_t v) {
  static const char digits[] = "0123456789abcdef";
  at[0] = digits[v >> 4];
  at[1] = digits[v & 15];
}

/* "e820": one line "ADDR SIZE TYPE" (hex, hex, decimal) per entry of the
   zero page's map. */
int cmd_e820(struct command_context* c) {
  const volatile uint8_t* zp = (const volatile uint8_t*)boot_params;
  const unsigned count = zp[0x1E8];
  for (unsigned i = 0; i < count; ++i) {
    const volatile uint8_t* e = zp + 0x2D0 + 20 * i;
    char b[24];
    fmt_hex(b, *(const volatile uint64_t*)e);
    out_str(c->out, OUT_STDOUT, b);
    out_str(c->out, OUT_STDOUT, " ");
    fmt_hex(b, *(const volatile uint64_t*)(e + 8));
    out_str(c->out, OUT_STDOUT, b);
    out_str(c->out, OUT_STDOUT, " ");
    fmt_u64(b, *(const volatile uint32_t*)(e + 16));
    out_str(c->out, OUT_STDOUT, b);
    out_str(c->out, OUT_STDOUT, "\n");
  }
  return 0;
}

/* "peek ADDR LEN" (decimal): "fnv=0x... first=HEX" — the FNV-1a 64 of the
   LEN bytes at guest-physical ADDR and the first (at most 16) of them. */
int cmd_peek(struct command_context* c) {
  uint64_t addr = 0;
  int64_t len = 0;
  if (c->argc != 3 || !parse_address(c->argv[1], &addr) || !parse_i64(c->argv[2], &len) || len < 0 ||
      addr + (uint64_t)len > ((uint64_t)MAPPED_GIBS << 30)) {
    return 2;
  }
  map_high_memory();
  const volatile uint8_t* p = (const volatile uint8_t*)addr;
  uint64_t h = 0xcbf29ce484222325ull;
  char first[33];
  size_t shown = 0;
  for (int64_t i = 0; i < len; ++i) {
    const uint8_t v = p[i];
    h = (h ^ v) * 0x100000001b3ull;
    if (shown < 16) put_hex_byte(first + 2 * shown++, v);
  }
  first[2 * shown] = 0;
  char b[24];
  out_str(c->out, OUT_STDOUT, "fnv=");
  fmt_hex(b, h);
  out_str(c->out, OUT_STDOUT, b);
  out_str(c->out, OUT_STDOUT, " first=");
  out_str(c->out, OUT_STDOUT, first);
  return 0;
}

/* "poke ADDR BYTE" (decimal): writes BYTE at guest-physical ADDR, reads the
   byte there back and prints it (decimal). */
int cmd_poke(struct command_context* c) {
  uint64_t addr = 0;
  int64_t v = 0;
  if (c->argc != 3 || !parse_address(c->argv[1], &addr) || !parse_i64(c->argv[2], &v) || v < 0 || v > 255) return 2;
  map_high_memory();
  volatile uint8_t* p = (volatile uint8_t*)addr;
  *p = (uint8_t)v;
  char b[24];
  fmt_u64(b, *p);
  out_str(c->out, OUT_STDOUT, b);
  return 0;
}
