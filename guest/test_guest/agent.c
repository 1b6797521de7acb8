/* Test guest agent: prints READY, then serves PING, EXEC, EXECS, FS and
   ENTROPY frames read from the UART. Payloads move with rep insb / rep outsb. */
#include "agent.h"

#include "io.h"

int no_streaming = 0;
char ping_reply[256];

void send_raw(const void* data, size_t n) { uart_write(data, n); }
void send_str(const char* s) { uart_write(s, strlen(s)); }
void send_u64(uint64_t v) {
  char b[24];
  uart_write(b, fmt_u64(b, v));
}

/* ---- output sinks */

static void stream_frame(enum stream_kind k, const void* data, size_t n) {
  /* The stream id is always written as 0. The frame is the head, then "0:", the decimal length,
     ':', the raw bytes and a newline. */
  send_str(k == OUT_STDOUT ? QP_STREAM_STDOUT_HEAD "0:" : QP_STREAM_STDERR_HEAD "0:");
  send_u64(n);
  uart_putc(':');
  send_raw(data, n);
  uart_putc('\n');
}

void out_clean(struct output* o, enum stream_kind k, const void* data, size_t n) {
  if (o->streaming) {
    stream_frame(k, data, n);
    return;
  }
  send_str(k == OUT_STDOUT ? QP_OUTPUT_STDOUT_HEAD : QP_OUTPUT_STDERR_HEAD);
  send_raw(data, n);
  uart_putc('\n');
}

/* Backslash is escaped too, as \x5c rather than \\, so every byte outside printable ASCII takes
   four output bytes. */
void out_bytes(struct output* o, enum stream_kind k, const void* data, size_t n) {
  if (o->streaming) {
    stream_frame(k, data, n);
    return;
  }
  static const char hex[] = "0123456789abcdef";
  const unsigned char* p = data;
  char buf[256];
  size_t used = 0;
  send_str(k == OUT_STDOUT ? QP_OUTPUT_STDOUT_HEAD : QP_OUTPUT_STDERR_HEAD);
  for (size_t i = 0; i < n; ++i) {
    /* An escape adds up to 4 bytes, so the buffer is flushed before it could overflow. With used
       at 253, 253+4 > 256 triggers a flush. */
    if (used + 4 > sizeof buf) {
      send_raw(buf, used);
      used = 0;
    }
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      buf[used++] = (char)c;
    } else {
      buf[used++] = '\\';
      buf[used++] = 'x';
      buf[used++] = hex[c >> 4];
      buf[used++] = hex[c & 0xF];
    }
  }
  send_raw(buf, used);
  uart_putc('\n');
}

void out_str(struct output* o, enum stream_kind k, const char* s) { out_bytes(o, k, s, strlen(s)); }

/* ---- frame input */

int read_number(uint64_t* out, char term) {
  /* Digits accumulate until term. Any other byte, including an early newline, returns 0 with the
     rest of the frame unread. A term right away yields 0 and succeeds. */
  uint64_t v = 0;
  for (;;) {
    char c = (char)uart_getc();
    if (c == term) break;
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (uint64_t)(c - '0');
  }
  *out = v;
  return 1;
}

/* Reads a token ending with ':' or '\n' into buf; returns the terminator. */
static char read_token(char* buf, size_t cap) {
  size_t n = 0;
  for (;;) {
    char c = (char)uart_getc();
    if (c == ':' || c == '\n') {
      buf[n] = 0;
      return c;
    }
    /* Bytes beyond cap-1 are dropped but still consumed, so reading stays aligned to the
       terminator. */
    if (n + 1 < cap) buf[n++] = c;
  }
}

static char payload[1 << 16];

/* "{len}:{payload}\n" into the shared payload buffer. */
static int read_payload(size_t* len) {
  uint64_t n;
  /* n must stay below the buffer size, which leaves room for the NUL written at payload[n]. */
  if (!read_number(&n, ':') || n >= sizeof payload) return 0;
  uart_read(payload, n);
  payload[n] = 0;
  *len = n;
  /* Success needs the newline that closes the frame. */
  return uart_getc() == '\n';
}

/* ---- command dispatch */

static void finish(struct output* o, int code) {
  char b[24];
  if (o->streaming) {
    send_str(QP_STREAM_END_HEAD "0:");
  } else {
    send_str(QP_EXIT_HEAD);
  }
  /* The exit code follows the EXIT or STREAM:END head in decimal. */
  send_raw(b, fmt_i64(b, code));
  uart_putc('\n');
}

static char word_storage[4096];

static void run_command_line(struct output* o, const struct exec_request* req, const char* line) {
  char* argv[MAX_ARGS];
  int argc = split_shell_words(line, word_storage, sizeof word_storage, argv, MAX_ARGS);
  if (argc <= 0) {
    out_str(o, OUT_STDERR, "bad command line");
    finish(o, 127);
    return;
  }
  for (const struct command* c = command_table; c->name; ++c) {
    if (!streq(c->name, argv[0])) continue;
    struct command_context ctx = {o, req, argc, argv};
    int code = c->run(&ctx);
    /* A command returning COMMAND_SENT_OWN_END has already written its last frame, so no EXIT or
       END is added. */
    if (code != COMMAND_SENT_OWN_END) finish(o, code);
    return;
  }
  out_str(o, OUT_STDERR, "unknown command: ");
  out_str(o, OUT_STDERR, argv[0]);
  finish(o, 127);
}

static struct exec_request request;

static void exec_frame(void) {
  size_t len;
  struct output o = {0};
  /* The JSON is parsed into the static request, which stays valid while the command runs. On
     failure the refusal goes out as an OUTPUT line followed by an exit frame. */
  if (!read_payload(&len) || !parse_exec_json(payload, len, &request)) {
    out_str(&o, OUT_STDOUT, QP_REFUSAL_INVALID_COMMAND_FRAME);
    finish(&o, QP_REFUSAL_EXIT_CODE);
    return;
  }
  run_command_line(&o, &request, request.cmd);
}

static void exec_stream_frame(void) {
  uint64_t id;
  size_t len;
  struct output o = {0};
  if (!read_number(&id, ':') || !read_payload(&len)) {
    out_str(&o, OUT_STDOUT, QP_REFUSAL_INVALID_STREAM_FRAME);
    finish(&o, QP_REFUSAL_EXIT_CODE);
    return;
  }
  if (no_streaming) {
    /* The frame has been fully read, but the answer is what an agent without streaming would give:
       a plain OUTPUT refusal and EXIT 2. */
    send_str(QP_OUTPUT_HEAD QP_REFUSAL_INVALID_STREAM_FRAME "\n" QP_EXIT_HEAD "2\n");
    return;
  }
  o.streaming = 1;
  /* "raw" writes only its text, so tests can also leave out STREAM:START. */
  if (memcmp(payload, "'raw'", 5) != 0) {
    send_str(QP_STREAM_START_HEAD);
    send_u64(id);
    uart_putc('\n');
  }
  run_command_line(&o, 0, payload);
}

struct entropy_record entropy;

/* "{len}:{bytes}\n": recorded, then answered as the mode says; DECLINE is
   the answer of an agent that predates the frame. */
void entropy_frame(void) {
  static uint8_t bytes[QP_ENTROPY_LIMIT];
  uint64_t n;
  if (!read_number(&n, ':') || n > sizeof bytes) {
    send_str(QP_ENTROPY_FAILED_HEAD "bad ENTROPY frame\n");
    return;
  }
  uart_read(bytes, n);
  if (uart_getc() != '\n') {
    send_str(QP_ENTROPY_FAILED_HEAD "ENTROPY payload not followed by newline\n");
    return;
  }
  /* FNV-1a 64 offset basis and prime. An empty frame leaves h at the basis. */
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  /* The record is updated before, and regardless of, the mode-specific reply. */
  ++entropy.frames;
  entropy.last_len = n;
  entropy.last_fnv = h;
  switch (entropy.mode) {
    case ENTROPY_REPLY_OK: send_str(QP_ENTROPY_OK_LINE "\n"); break;
    case ENTROPY_REPLY_DECLINE:
      send_str(QP_OUTPUT_HEAD QP_REFUSAL_UNSUPPORTED_PREFIX "\n" QP_EXIT_HEAD "2\n");
      break;
    case ENTROPY_REPLY_FAIL: send_str(QP_ENTROPY_FAILED_HEAD "test guest refuses\\tentropy\n"); break;
  }
}

/* The initrd's gzip header may carry a file name that selects a boot mode. */
static int initrd_named(const char* name) {
  const volatile uint8_t* zp = (const volatile uint8_t*)boot_params;
  /* Boot-protocol zero page: the initrd address is the low dword at 0x218 plus the high dword at
     0xC0, and the size is at 0x21C. */
  uint64_t addr = *(const volatile uint32_t*)(zp + 0x218) | ((uint64_t)*(const volatile uint32_t*)(zp + 0xC0) << 32);
  uint32_t size = *(const volatile uint32_t*)(zp + 0x21C);
  const uint8_t* gz = (const uint8_t*)addr;
  /* The gzip magic is 1F 8B, and flag bit 3 (FNAME) means a NUL-terminated file name follows the
     10-byte fixed header. */
  if (size < 11 || gz[0] != 0x1F || gz[1] != 0x8B || (gz[3] & 0x08) == 0) return 0;
  const char* fname = (const char*)gz + 10;
  size_t n = strlen(name);
  /* Only the prefix is compared, so a name such as "halt-before-ready.gz" also matches. */
  return memcmp(fname, name, n) == 0;
}

void guest_main(void) {
  send_str("quorrel test guest\r\n");
  if (initrd_named("halt-before-ready")) {
    /* The guest halts with interrupts off before READY, so the host never sees the ready line. */
    for (;;) __asm__ volatile("cli; hlt");
  }
  send_str(QP_READY_LINE "\r\n");
  char token[QP_HEAD_TOKEN_LIMIT];
  for (;;) {
    char term = read_token(token, sizeof token);
    /* A token ending in newline is a bare line. Only PING gets an answer, and other bare lines are
       ignored. */
    if (term == '\n') {
      if (streq(token, QP_PING_TOKEN)) {
        /* ping_reply is one-shot: it is used once and then cleared, and later PINGs get PONG. */
        send_str(ping_reply[0] ? ping_reply : QP_PONG_LINE "\n");
        ping_reply[0] = 0;
      }
      continue;
    }
    if (streq(token, QP_EXEC_TOKEN)) {
      exec_frame();
    } else if (streq(token, QP_EXECS_TOKEN)) {
      exec_stream_frame();
    } else if (streq(token, QP_ENTROPY_TOKEN)) {
      entropy_frame();
    } else if (streq(token, QP_FS_TOKEN)) {
      /* The FS operation is the next token. An unknown operation, or one ended by a newline, gets
         no answer at all. */
      char op = read_token(token, sizeof token);
      if (op == ':' && streq(token, QP_FS_READ_TOKEN)) {
        fs_read_frame();
      } else if (op == ':' && streq(token, QP_FS_WRITE_TOKEN)) {
        fs_write_frame();
      }
    } else {
      /* Unknown frame: skip the rest of the line. */
      while (uart_getc() != '\n') {
      }
      send_str(QP_OUTPUT_HEAD QP_REFUSAL_UNSUPPORTED_PREFIX "\n" QP_EXIT_HEAD "2\n");
    }
  }
}
