/* The guest commands the host's file operations run, answered from the
   in-memory file table: "/bin/sh -c SCRIPT quorrel-file-op PATH" for the
   stat, list and exists scripts (recognised by their first line), "/bin/rm
   -f PATH" and "/bin/mv FROM TO"; plus "fsreply" to make the next FS frame
   answer wrongly. Every file is mode 0644 and every time 1700000000. */
#include "agent.h"
#include "io.h"

static int starts_with(const char* s, const char* prefix) { return memcmp(s, prefix, strlen(prefix)) == 0; }

/* Length of path without trailing slashes (but at least 1). */
static size_t trimmed_len(const char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') --n;
  return n;
}

/* "/sandbox" and every proper prefix (at a slash) of a stored path. */
static int is_dir(const char* path) {
  size_t n = trimmed_len(path);
  if (n == 8 && starts_with(path, "/sandbox")) return 1;
  for (int i = 0; i < FILE_COUNT; ++i) {
    const struct guest_file* f = &files[i];
    if (f->used && strlen(f->path) > n && memcmp(f->path, path, n) == 0 && f->path[n] == '/') return 1;
  }
  return 0;
}

static void out_u64(struct output* o, uint64_t v) {
  char b[24];
  b[fmt_u64(b, v)] = 0;
  out_str(o, OUT_STDOUT, b);
}

static void out_line4(struct output* o, const char* kind, uint64_t size, const char* third, const char* fourth) {
  out_str(o, OUT_STDOUT, kind);
  out_str(o, OUT_STDOUT, "\t");
  out_u64(o, size);
  out_str(o, OUT_STDOUT, "\t");
  out_str(o, OUT_STDOUT, third);
  out_str(o, OUT_STDOUT, "\t");
  out_str(o, OUT_STDOUT, fourth);
  out_str(o, OUT_STDOUT, "\n");
}

static int not_found(struct output* o) {
  out_str(o, OUT_STDERR, "path not found\n");
  return 10;
}

static int stat_script(struct output* o, const char* path) {
  const struct guest_file* f = find_file(path);
  if (f) {
    out_line4(o, "file", f->size, "81a4", "1700000000");
  } else if (is_dir(path)) {
    out_line4(o, "dir", 4096, "41ed", "1700000000");
  } else {
    return not_found(o);
  }
  return 0;
}

static int list_script(struct output* o, const char* dir) {
  if (find_file(dir)) {
    out_str(o, OUT_STDERR, "path is not a directory\n");
    return 11;
  }
  if (!is_dir(dir)) return not_found(o);
  size_t n = trimmed_len(dir);
  for (int i = 0; i < FILE_COUNT; ++i) {
    const struct guest_file* f = &files[i];
    if (!f->used || strlen(f->path) <= n || memcmp(f->path, dir, n) != 0 || f->path[n] != '/') continue;
    const char* rest = f->path + n + 1;
    size_t name_len = 0;
    while (rest[name_len] && rest[name_len] != '/') ++name_len;
    if (!rest[name_len]) {
      out_line4(o, "file", f->size, "0", rest);
      continue;
    }
    /* A subdirectory: listed once, by the first file below it. */
    int seen = 0;
    for (int j = 0; j < i && !seen; ++j) {
      const struct guest_file* g = &files[j];
      seen = g->used && strlen(g->path) > n + 1 + name_len && memcmp(g->path, f->path, n + 1 + name_len) == 0 &&
             g->path[n + 1 + name_len] == '/';
    }
    if (seen) continue;
    char name[PATH_CAPACITY];
    memcpy(name, rest, name_len);
    name[name_len] = 0;
    out_line4(o, "dir", 4096, "0", name);
  }
  return 0;
}

int cmd_shell(struct command_context* c) {
  if (c->argc != 5 || !streq(c->argv[1], "-c") || !streq(c->argv[3], "quorrel-file-op")) {
    out_str(c->out, OUT_STDERR, "sh: only the file scripts are supported");
    return 2;
  }
  const char* script = c->argv[2];
  const char* path = c->argv[4];
  if (starts_with(script, "\npath=$1\n")) return stat_script(c->out, path);
  if (starts_with(script, "\ndir=$1\n")) return list_script(c->out, path);
  if (starts_with(script, "\nif [ -e \"$1\" ] || [ -L \"$1\" ]; then\n")) {
    out_str(c->out, OUT_STDOUT, find_file(path) || is_dir(path) ? "yes\n" : "no\n");
    return 0;
  }
  out_str(c->out, OUT_STDERR, "sh: unknown script");
  return 2;
}

int cmd_rm(struct command_context* c) {
  if (c->argc != 3 || !streq(c->argv[1], "-f")) return 2;
  const char* path = c->argv[2];
  struct guest_file* f = find_file(path);
  if (f) {
    f->used = 0;
    return 0;
  }
  if (is_dir(path)) {
    out_str(c->out, OUT_STDERR, "rm: cannot remove '");
    out_str(c->out, OUT_STDERR, path);
    out_str(c->out, OUT_STDERR, "': Is a directory\n");
    return 1;
  }
  return 0;
}

int cmd_mv(struct command_context* c) {
  if (c->argc != 3) return 2;
  const char* from = c->argv[1];
  const char* to = c->argv[2];
  struct guest_file* f = find_file(from);
  if (!f || strlen(to) >= PATH_CAPACITY) {
    out_str(c->out, OUT_STDERR, "mv: cannot stat '");
    out_str(c->out, OUT_STDERR, from);
    out_str(c->out, OUT_STDERR, "': No such file or directory\n");
    return 1;
  }
  struct guest_file* old = find_file(to);
  if (old && old != f) old->used = 0;
  memset(f->path, 0, sizeof f->path);
  memcpy(f->path, to, strlen(to));
  return 0;
}

/* "fsreply text TEXT" | "fsreply hang" | "fsreply reset": how the next FS
   frame is answered, after it has been read completely. */
int cmd_fsreply(struct command_context* c) {
  if (c->argc == 3 && streq(c->argv[1], "text") && strlen(c->argv[2]) < sizeof fs_reply.text) {
    memcpy(fs_reply.text, c->argv[2], strlen(c->argv[2]) + 1);
    fs_reply.mode = FS_REPLY_TEXT;
  } else if (c->argc == 2 && streq(c->argv[1], "hang")) {
    fs_reply.mode = FS_REPLY_HANG;
  } else if (c->argc == 2 && streq(c->argv[1], "reset")) {
    fs_reply.mode = FS_REPLY_RESET;
  } else {
    return 2;
  }
  return 0;
}
