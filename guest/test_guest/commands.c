/* The command table of the test guest. Each command writes its output
   through the context's sink and returns its exit code. */
#include "agent.h"
#include "io.h"

/* The words and a newline, written as one piece of output. */
static int cmd_echo(struct command_context* c) {
  static char line[4096];
  size_t n = 0;
  for (int i = 1; i < c->argc; ++i) {
    size_t len = strlen(c->argv[i]);
    if (n + len + 2 > sizeof line) return 2;
    if (i > 1) line[n++] = ' ';
    memcpy(line + n, c->argv[i], len);
    n += len;
  }
  line[n++] = '\n';
  out_bytes(c->out, OUT_STDOUT, line, n);
  return 0;
}

static int cmd_true(struct command_context* c) {
  (void)c;
  return 0;
}

static int cmd_false(struct command_context* c) {
  (void)c;
  return 1;
}

static int cmd_exit(struct command_context* c) {
  int64_t v = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &v)) return 2;
  return (int)v;
}

/* "stderr TEXT": TEXT on standard error. */
static int cmd_stderr(struct command_context* c) {
  for (int i = 1; i < c->argc; ++i) out_str(c->out, OUT_STDERR, c->argv[i]);
  return 0;
}

/* Every byte value 0..255 on stdout, then 0xFF 0xFE on stderr. */
static int cmd_binary(struct command_context* c) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = (unsigned char)i;
  out_bytes(c->out, OUT_STDOUT, all, sizeof all);
  out_bytes(c->out, OUT_STDERR, "\xff\xfe", 2);
  return 0;
}

/* "large N [bytewise|wide]": N bytes of the pattern a..z on stdout, 4 KiB per
   line/frame, written with rep outsb or, with "bytewise", one out per byte;
   "wide" sends one OUTPUT frame with rep outsl and a byte-wise tail. */
static int cmd_large(struct command_context* c) {
  static char chunk[4096];
  int64_t n = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &n) || n < 0) return 2;
  for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (char)('a' + i % 26);
  if (c->argc > 2 && streq(c->argv[2], "bytewise") && !c->out->streaming) {
    send_str(QP_OUTPUT_STDOUT_HEAD);
    for (int64_t i = 0; i < n; ++i) uart_putc(chunk[i % sizeof chunk]);
    uart_putc('\n');
    return 0;
  }
  if (c->argc > 2 && streq(c->argv[2], "wide") && !c->out->streaming) {
    send_str(QP_OUTPUT_STDOUT_HEAD);
    while (n > 0) {
      size_t k = n < (int64_t)sizeof chunk ? (size_t)n : sizeof chunk;
      uart_write_wide(chunk, k);
      n -= (int64_t)k;
    }
    uart_putc('\n');
    return 0;
  }
  while (n > 0) {
    size_t k = n < (int64_t)sizeof chunk ? (size_t)n : sizeof chunk;
    out_clean(c->out, OUT_STDOUT, chunk, k);
    n -= (int64_t)k;
  }
  return 0;
}

/* "divisor V": writes V to the divisor latch (DLAB set, a data-port write,
   DLAB cleared), reads the latch back the same way and prints it: the UART
   must apply register writes in the order the guest made them. */
static int cmd_divisor(struct command_context* c) {
  int64_t v = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &v) || v < 0 || v > 255) return 2;
  outb(QP_UART_LCR, QP_LCR_DIVISOR_LATCH | QP_LCR_8N1);
  outb(QP_UART_DATA, (uint8_t)v);
  outb(QP_UART_LCR, QP_LCR_8N1);
  outb(QP_UART_LCR, QP_LCR_DIVISOR_LATCH | QP_LCR_8N1);
  const uint8_t back = inb(QP_UART_DATA);
  outb(QP_UART_LCR, QP_LCR_8N1);
  char b[24];
  fmt_u64(b, back);
  out_str(c->out, OUT_STDOUT, b);
  return 0;
}

/* Never answers: only the host watchdog ends it. */
static int cmd_hang(struct command_context* c) {
  (void)c;
  for (;;) __asm__ volatile("" ::: "memory");
  return 0;
}

/* "spin N": busy loop of N thousand iterations, then exit 0. */
static int cmd_spin(struct command_context* c) {
  int64_t n = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &n)) return 2;
  for (int64_t i = 0; i < n * 1000; ++i) __asm__ volatile("" ::: "memory");
  return 0;
}

/* The initrd placement the host wrote into the zero page. */
static int cmd_initrd(struct command_context* c) {
  const volatile uint8_t* zp = (const volatile uint8_t*)boot_params;
  uint64_t addr = *(const volatile uint32_t*)(zp + 0x218) | ((uint64_t)*(const volatile uint32_t*)(zp + 0xC0) << 32);
  uint64_t size = *(const volatile uint32_t*)(zp + 0x21C) | ((uint64_t)*(const volatile uint32_t*)(zp + 0xC4) << 32);
  char b[24];
  out_str(c->out, OUT_STDOUT, "addr=");
  fmt_hex(b, addr);
  out_str(c->out, OUT_STDOUT, b);
  out_str(c->out, OUT_STDOUT, " size=");
  fmt_u64(b, size);
  out_str(c->out, OUT_STDOUT, b);
  out_str(c->out, OUT_STDOUT, " cmdline=");
  const char* cmdline = (const char*)(uint64_t)*(const volatile uint32_t*)(zp + 0x228);
  out_str(c->out, OUT_STDOUT, cmdline);
  return 0;
}

/* A counter kept in guest memory across commands. */
static int cmd_counter(struct command_context* c) {
  static uint64_t counter;
  char b[24];
  fmt_u64(b, ++counter);
  out_str(c->out, OUT_STDOUT, b);
  return 0;
}

/* "entropy": "frames=N len=L fnv=0x..." of the ENTROPY frames received
   (len and fnv of the last one); "entropy reply ok|decline|fail": how the
   next ones are answered. */
static int cmd_entropy(struct command_context* c) {
  if (c->argc == 3 && streq(c->argv[1], "reply")) {
    if (streq(c->argv[2], "ok")) {
      entropy.mode = ENTROPY_REPLY_OK;
    } else if (streq(c->argv[2], "decline")) {
      entropy.mode = ENTROPY_REPLY_DECLINE;
    } else if (streq(c->argv[2], "fail")) {
      entropy.mode = ENTROPY_REPLY_FAIL;
    } else {
      return 2;
    }
    return 0;
  }
  if (c->argc != 1) return 2;
  char b[24];
  out_str(c->out, OUT_STDOUT, "frames=");
  fmt_u64(b, entropy.frames);
  out_str(c->out, OUT_STDOUT, b);
  out_str(c->out, OUT_STDOUT, " len=");
  fmt_u64(b, entropy.last_len);
  out_str(c->out, OUT_STDOUT, b);
  out_str(c->out, OUT_STDOUT, " fnv=");
  fmt_hex(b, entropy.last_fnv);
  out_str(c->out, OUT_STDOUT, b);
  return 0;
}

/* "env NAME": the value the EXEC frame passed, exit 1 when absent. */
static int cmd_env(struct command_context* c) {
  if (!c->req || c->argc < 2) return 1;
  for (int i = 0; i < c->req->env_count; ++i) {
    if (streq(c->req->env_key[i], c->argv[1])) {
      out_str(c->out, OUT_STDOUT, c->req->env_val[i]);
      return 0;
    }
  }
  return 1;
}

/* The cwd and timeout fields of the EXEC frame. */
static int cmd_request(struct command_context* c) {
  char b[24];
  out_str(c->out, OUT_STDOUT, "cwd=");
  out_str(c->out, OUT_STDOUT, c->req && c->req->has_cwd ? c->req->cwd : "-");
  out_str(c->out, OUT_STDOUT, " timeout=");
  if (c->req && c->req->has_timeout) {
    fmt_u64(b, c->req->timeout);
    out_str(c->out, OUT_STDOUT, b);
  } else {
    out_str(c->out, OUT_STDOUT, "-");
  }
  return 0;
}

/* Each argument on a line of its own (checks the host's quoting). */
static int cmd_argv(struct command_context* c) {
  for (int i = 1; i < c->argc; ++i) {
    out_str(c->out, OUT_STDOUT, c->argv[i]);
    out_str(c->out, OUT_STDOUT, "\n");
  }
  return 0;
}

static int cmd_halt(struct command_context* c) {
  (void)c;
  for (;;) __asm__ volatile("cli; hlt");
  return 0;
}

/* Keyboard-controller reset. */
static int cmd_reset(struct command_context* c) {
  (void)c;
  outb(0x64, 0xFE);
  for (;;) __asm__ volatile("cli; hlt");
  return 0;
}

static size_t put_field(char* line, size_t n, const char* name, uint64_t v) {
  size_t len = strlen(name);
  memcpy(line + n, name, len);
  n += len;
  n += fmt_hex(line + n, v);
  line[n++] = ' ';
  return n;
}

/* Reads of emulated ports and of unbacked MMIO (above RAM, below 1 GiB),
   all done before the single output line. */
static int cmd_ports(struct command_context* c) {
  uint64_t p61 = inb(0x61), p64 = inb(0x64), pcfc = inl(0xCFC), p70 = inb(0x70);
  volatile uint64_t* mmio = (volatile uint64_t*)0x3FF00000;
  *mmio = 0x1122334455667788ull;
  uint64_t m = *mmio;
  if (c->argc > 1 && streq(c->argv[1], "halt")) {
    for (;;) __asm__ volatile("cli; hlt");  /* leaves the accesses last in the host's I/O history */
  }
  char line[160];
  size_t n = 0;
  n = put_field(line, n, "p61=", p61);
  n = put_field(line, n, "p64=", p64);
  n = put_field(line, n, "pcfc=", pcfc);
  n = put_field(line, n, "p70=", p70);
  n = put_field(line, n, "mmio=", m);
  out_bytes(c->out, OUT_STDOUT, line, n);
  return 0;
}

/* "pio N": N one-byte writes to port 0x80. */
static int cmd_pio(struct command_context* c) {
  int64_t n = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &n)) return 2;
  for (int64_t i = 0; i < n; ++i) outb(0x80, (uint8_t)i);
  return 0;
}

/* "raw TEXT": TEXT written verbatim to the UART, then nothing else, so a
   test can send any frame sequence (malformed ones included). */
static int cmd_raw(struct command_context* c) {
  for (int i = 1; i < c->argc; ++i) send_str(c->argv[i]);
  return COMMAND_SENT_OWN_END;
}

/* TSC ticks per millisecond, from the timing leaf the host puts in CPUID
   (0x40000010: EAX = TSC kHz); 2 GHz when the leaf is absent. */
static uint64_t tsc_per_ms(void) {
  uint32_t eax = 0x40000000, ebx, ecx = 0, edx;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  if (eax < 0x40000010) return 2000000;
  eax = 0x40000010;
  ecx = 0;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  return eax ? eax : 2000000;
}

static uint64_t read_tsc(void) {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

/* "late MS TEXT...": TEXT written verbatim (as "raw") after about MS
   milliseconds of guest time, for a guest that answers slowly. */
static int cmd_late(struct command_context* c) {
  int64_t ms = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &ms) || ms < 0) return 2;
  const uint64_t until = read_tsc() + (uint64_t)ms * tsc_per_ms();
  while (read_tsc() < until) __asm__ volatile("pause" ::: "memory");
  for (int i = 2; i < c->argc; ++i) send_str(c->argv[i]);
  return COMMAND_SENT_OWN_END;
}

/* "nostream 1|0": answer EXECS like an agent without streaming. */
static int cmd_nostream(struct command_context* c) {
  no_streaming = c->argc > 1 && streq(c->argv[1], "1");
  return 0;
}

/* Reads the host's reply frames to one HTTP:REQUEST and reports them as
   lines "HEADERS {json}", "BODY {n}", "END" or "ERROR {code} {msg}". */
static int report_http_reply(struct command_context* c) {
  static char data[4096];
  for (;;) {
    char tok[24];
    size_t t = 0;
    char ch;
    while ((ch = (char)uart_getc()) != ':' && ch != '\n') {
      if (t + 1 < sizeof tok) tok[t++] = ch;
    }
    tok[t] = 0;
    if (!streq(tok, QP_HTTPRESP_TOKEN)) return 3;
    t = 0;
    while ((ch = (char)uart_getc()) != ':' && ch != '\n') {
      if (t + 1 < sizeof tok) tok[t++] = ch;
    }
    tok[t] = 0;
    uint64_t id = 0, len = 0;
    if (streq(tok, QP_HTTPRESP_END_TOKEN)) {
      (void)read_number(&id, '\n');
      out_str(c->out, OUT_STDOUT, "END\n");
      return 0;
    }
    if (!read_number(&id, ':')) return 4;
    if (streq(tok, QP_HTTPRESP_ERROR_TOKEN)) {
      char code[32];
      size_t k = 0;
      while ((ch = (char)uart_getc()) != ':') {
        if (k + 1 < sizeof code) code[k++] = ch;
      }
      code[k] = 0;
      if (!read_number(&len, ':') || len >= sizeof data) return 5;
      uart_read(data, len);
      data[len] = 0;
      (void)uart_getc();
      out_str(c->out, OUT_STDOUT, "ERROR ");
      out_str(c->out, OUT_STDOUT, code);
      out_str(c->out, OUT_STDOUT, " ");
      out_str(c->out, OUT_STDOUT, data);
      out_str(c->out, OUT_STDOUT, "\n");
      return 0;
    }
    if (!read_number(&len, ':')) return 6;
    if (len >= sizeof data) return 7;
    uart_read(data, len);
    data[len] = 0;
    (void)uart_getc();
    if (streq(tok, QP_HTTPRESP_HEADERS_TOKEN)) {
      out_str(c->out, OUT_STDOUT, "HEADERS ");
      out_str(c->out, OUT_STDOUT, data);
      out_str(c->out, OUT_STDOUT, "\n");
    } else {
      char b[24];
      fmt_u64(b, len);
      out_str(c->out, OUT_STDOUT, "BODY ");
      out_str(c->out, OUT_STDOUT, b);
      out_str(c->out, OUT_STDOUT, "\n");
    }
  }
}

/* The head of an HTTP:REQUEST frame whose JSON is `len` bytes long. */
static void send_http_request_head(size_t len) {
  send_str(QP_HTTP_REQUEST_HEAD "7:");
  send_u64(len);
  uart_putc(':');
}

/* "http URL": one HTTP:REQUEST frame, then the reply frames are reported
   (report_http_reply). */
static int cmd_http(struct command_context* c) {
  static char json[1024];
  if (c->argc < 2) return 2;
  size_t n = 0;
  const char* head = "{\"method\":\"GET\",\"url\":\"";
  memcpy(json, head, strlen(head));
  n += strlen(head);
  size_t ul = strlen(c->argv[1]);
  if (ul > 900) return 2;
  memcpy(json + n, c->argv[1], ul);
  n += ul;
  memcpy(json + n, "\"}", 2);
  n += 2;
  send_http_request_head(n);
  send_raw(json, n);
  uart_putc('\n');
  return report_http_reply(c);
}

/* Writes `count` copies of `ch`, a buffer's worth per exit. */
static void send_repeated(char ch, uint64_t count) {
  static char run[4096];
  memset(run, ch, sizeof run);
  while (count != 0) {
    size_t n = count < sizeof run ? (size_t)count : sizeof run;
    send_raw(run, n);
    count -= n;
  }
}

/* "httpdeep N [reply]": an HTTP:REQUEST for https://127.0.0.1/ whose first,
   unknown key "x" holds arrays nested N deep; with "reply" the reply frames
   are reported as by "http", otherwise nothing follows the frame (no EXIT),
   for a host that refuses the frame and ends the command itself. */
static int cmd_httpdeep(struct command_context* c) {
  static const char head[] = "{\"x\":";
  static const char tail[] = ",\"method\":\"GET\",\"url\":\"https://127.0.0.1/\"}";
  int64_t depth = 0;
  if (c->argc < 2 || !parse_i64(c->argv[1], &depth) || depth < 0) return 2;
  const int wait_reply = c->argc > 2 && streq(c->argv[2], "reply");
  send_http_request_head(sizeof head - 1 + 2 * (uint64_t)depth + sizeof tail - 1);
  send_raw(head, sizeof head - 1);
  send_repeated('[', (uint64_t)depth);
  send_repeated(']', (uint64_t)depth);
  send_raw(tail, sizeof tail - 1);
  uart_putc('\n');
  return wait_reply ? report_http_reply(c) : COMMAND_SENT_OWN_END;
}

/* "pingreply TEXT": the next PING is answered with TEXT. */
static int cmd_pingreply(struct command_context* c) {
  size_t n = c->argc > 1 ? strlen(c->argv[1]) : 0;
  if (n >= sizeof ping_reply) return 2;
  memcpy(ping_reply, c->argc > 1 ? c->argv[1] : "", n);
  ping_reply[n] = 0;
  return 0;
}

static int cmd_help(struct command_context* c);

const struct command command_table[] = {
    {"echo", "echo WORDS...: the words and a newline on stdout", cmd_echo},
    {"true", "true: exit 0", cmd_true},
    {"false", "false: exit 1", cmd_false},
    {"exit", "exit N: exit with status N", cmd_exit},
    {"stderr", "stderr TEXT: TEXT on stderr", cmd_stderr},
    {"binary", "binary: bytes 0..255 on stdout, ff fe on stderr", cmd_binary},
    {"large", "large N [bytewise|wide]: N pattern bytes on stdout (rep outsb, one out per byte, or rep outsl)", cmd_large},
    {"divisor", "divisor V: set the UART divisor latch to V, read it back and print it", cmd_divisor},
    {"hang", "hang: never answer", cmd_hang},
    {"spin", "spin N: busy loop of N thousand iterations", cmd_spin},
    {"initrd", "initrd: initrd address/size and command line from the zero page", cmd_initrd},
    {"counter", "counter: increment and print a counter kept in guest memory", cmd_counter},
    {"entropy", "entropy [reply ok|decline|fail]: ENTROPY frames received and the last one's FNV-1a, or how to answer them", cmd_entropy},
    {"env", "env NAME: value of NAME from the EXEC env", cmd_env},
    {"request", "request: cwd and timeout fields of the EXEC frame", cmd_request},
    {"argv", "argv WORDS...: each word on its own line", cmd_argv},
    {"halt", "halt: cli; hlt", cmd_halt},
    {"reset", "reset: write 0xFE to port 0x64", cmd_reset},
    {"ports", "ports [halt]: read ports 0x61, 0x64, 0xCFC (4 bytes), 0x70 and unbacked MMIO; print them or halt", cmd_ports},
    {"pio", "pio N: N writes to port 0x80", cmd_pio},
    {"raw", "raw TEXT...: write TEXT verbatim, no EXIT (and no STREAM:START)", cmd_raw},
    {"late", "late MS TEXT...: write TEXT verbatim after about MS milliseconds", cmd_late},
    {"nostream", "nostream 1|0: refuse EXECS like an agent without streaming", cmd_nostream},
    {"http", "http URL: send HTTP:REQUEST and report the reply frames", cmd_http},
    {"httpdeep", "httpdeep N [reply]: HTTP:REQUEST with arrays nested N deep; report the reply or end there", cmd_httpdeep},
    {"pingreply", "pingreply TEXT: answer the next PING with TEXT", cmd_pingreply},
    {"/bin/sh", "/bin/sh -c SCRIPT quorrel-file-op PATH: the stat, list and exists file scripts", cmd_shell},
    {"/bin/rm", "/bin/rm -f PATH: remove a file (a directory fails)", cmd_rm},
    {"/bin/mv", "/bin/mv FROM TO: rename a file", cmd_mv},
    {"fsreply", "fsreply text TEXT | hang | reset: how the next FS frame is answered", cmd_fsreply},
    {"e820", "e820: the e820 map from the zero page, one \"ADDR SIZE TYPE\" line per entry", cmd_e820},
    {"peek", "peek ADDR LEN: FNV-1a 64 and first bytes of LEN bytes at guest-physical ADDR (decimal, below 8 GiB)", cmd_peek},
    {"poke", "poke ADDR BYTE: write BYTE at guest-physical ADDR, print the byte read back there (decimal)", cmd_poke},
    {"help", "help: this table", cmd_help},
    {0, 0, 0},
};

static int cmd_help(struct command_context* c) {
  for (const struct command* k = command_table; k->name; ++k) {
    out_str(c->out, OUT_STDOUT, k->usage);
    out_str(c->out, OUT_STDOUT, "\n");
  }
  return 0;
}
