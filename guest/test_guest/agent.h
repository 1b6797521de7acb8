/* The agent side of the serial protocol, shared by the command table. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quorrel_protocol.h"
#include "util.h"

enum stream_kind { OUT_STDOUT = 1, OUT_STDERR = 2 };

/* Where a command's output goes: OUTPUT lines (EXEC) or STREAM frames (EXECS). */
struct output {
  int streaming;
};

/* Output of bytes of any value (escaped as needed for OUTPUT lines). */
void out_bytes(struct output* o, enum stream_kind k, const void* data, size_t n);
void out_str(struct output* o, enum stream_kind k, const char* s);
/* Bytes known to need no escaping (printable ASCII without backslash). */
void out_clean(struct output* o, enum stream_kind k, const void* data, size_t n);

/* Writes raw bytes on the UART. */
void send_raw(const void* data, size_t n);
void send_str(const char* s);
void send_u64(uint64_t v);

/* A command of the table: returns its exit code, or COMMAND_SENT_OWN_END
   when it has already written its final frame itself. */
#define COMMAND_SENT_OWN_END (-100000)
struct command_context {
  struct output* out;
  const struct exec_request* req; /* NULL for EXECS */
  int argc;
  char** argv;
};
typedef int (*command_fn)(struct command_context* ctx);

struct command {
  const char* name;
  const char* usage;
  command_fn run;
};

extern const struct command command_table[];

/* Zero page handed over by the host in RSI. */
extern volatile uint64_t boot_params;
/* 1: answer EXECS like an agent without streaming. */
extern int no_streaming;
/* When not empty: the answer to the next PING instead of "PONG". */
extern char ping_reply[256];

/* ENTROPY frames: how they are answered ("entropy reply") and what was
   received (the "entropy" command prints it). */
enum entropy_reply_mode { ENTROPY_REPLY_OK, ENTROPY_REPLY_DECLINE, ENTROPY_REPLY_FAIL };
struct entropy_record {
  enum entropy_reply_mode mode;
  uint64_t frames;    /* ENTROPY frames read, whatever their answer */
  uint64_t last_len;  /* bytes of the last one */
  uint64_t last_fnv;  /* FNV-1a 64 of its bytes */
};
extern struct entropy_record entropy;
void entropy_frame(void);

/* In-memory files served by FS:READ and FS:WRITE; directories exist only
   as "/sandbox" and the prefixes of stored paths. */
#define FILE_COUNT 8
#define FILE_CAPACITY 65536
#define PATH_CAPACITY 256
struct guest_file {
  int used;
  char path[PATH_CAPACITY];
  size_t size;
  char data[FILE_CAPACITY];
};
extern struct guest_file files[FILE_COUNT];
struct guest_file* find_file(const char* path);
void fs_read_frame(void);
void fs_write_frame(void);

/* How the next FS frame is answered ("fsreply"). */
enum fs_reply_mode { FS_REPLY_NORMAL, FS_REPLY_TEXT, FS_REPLY_HANG, FS_REPLY_RESET };
struct fs_reply_override {
  enum fs_reply_mode mode;
  char text[256];
};
extern struct fs_reply_override fs_reply;

/* The file commands of file_commands.c, part of the command table. */
int cmd_shell(struct command_context* c);
int cmd_rm(struct command_context* c);
int cmd_mv(struct command_context* c);
int cmd_fsreply(struct command_context* c);

/* The guest-physical memory commands of memory_commands.c. */
int cmd_e820(struct command_context* c);
int cmd_peek(struct command_context* c);
int cmd_poke(struct command_context* c);

/* Reads a decimal number terminated by `term`; returns 0 on mismatch. */
int read_number(uint64_t* out, char term);
