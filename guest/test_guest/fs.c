/* A small in-memory file table for FS:READ and FS:WRITE (and the file
   commands of file_commands.c). Status codes: 0 success, 1 path not found,
   4 out of space. "fsreply" replaces the next reply to make the guest
   misbehave. */
#include "agent.h"
#include "io.h"

struct guest_file files[FILE_COUNT];
static char path_buf[PATH_CAPACITY];

struct fs_reply_override fs_reply;

struct guest_file* find_file(const char* path) {
  for (int i = 0; i < FILE_COUNT; ++i) {
    if (files[i].used && streq(files[i].path, path)) return &files[i];
  }
  return 0;
}

static void reply_status(int status) {
  send_str(QP_FSRESULT_HEAD);
  send_u64((uint64_t)status);
  uart_putc('\n');
}

/* Sends the reply that "fsreply" asked for, if any; 1 when it did. */
static int override_reply(void) {
  enum fs_reply_mode mode = fs_reply.mode;
  fs_reply.mode = FS_REPLY_NORMAL;
  switch (mode) {
    case FS_REPLY_NORMAL: return 0;
    case FS_REPLY_TEXT: send_str(fs_reply.text); return 1;
    case FS_REPLY_HANG:
      for (;;) __asm__ volatile("" ::: "memory");
    case FS_REPLY_RESET:
      outb(0x64, 0xFE);
      for (;;) __asm__ volatile("cli; hlt");
  }
  return 0;
}

/* Reads "{len}:{path}" (terminated by `term`) into path_buf. */
static int read_path(char term) {
  uint64_t n;
  if (!read_number(&n, ':') || n >= PATH_CAPACITY) return 0;
  uart_read(path_buf, n);
  path_buf[n] = 0;
  return uart_getc() == (uint8_t)term;
}

static void discard(uint64_t n) {
  char sink[512];
  while (n > 0) {
    size_t k = n < sizeof sink ? (size_t)n : sizeof sink;
    uart_read(sink, k);
    n -= k;
  }
}

void fs_read_frame(void) {
  int ok = read_path('\n');
  if (override_reply()) return;
  if (!ok) {
    reply_status(QP_FS_IO_ERROR);
    return;
  }
  struct guest_file* f = find_file(path_buf);
  if (!f) {
    reply_status(QP_FS_NOT_FOUND);
    return;
  }
  send_str(QP_FSRESULT_HEAD "0:");
  send_u64(f->size);
  uart_putc(':');
  send_raw(f->data, f->size);
  uart_putc('\n');
}

void fs_write_frame(void) {
  uint64_t len = 0;
  int ok = read_path('\n') && read_number(&len, ':');
  if (ok && fs_reply.mode != FS_REPLY_NORMAL) {
    discard(len);
    (void)uart_getc();
  }
  if (override_reply()) return;
  if (!ok) {
    reply_status(QP_FS_IO_ERROR);
    return;
  }
  struct guest_file* f = find_file(path_buf);
  for (int i = 0; !f && i < FILE_COUNT; ++i) {
    if (!files[i].used) f = &files[i];
  }
  if (!f || len > FILE_CAPACITY) {
    discard(len);
    (void)uart_getc();
    reply_status(QP_FS_NO_SPACE);
    return;
  }
  f->used = 1;
  memcpy(f->path, path_buf, sizeof path_buf);
  uart_read(f->data, len);
  f->size = len;
  (void)uart_getc();
  reply_status(QP_FS_OK);
}
