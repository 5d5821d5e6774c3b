/* The C API (velkledger_c.h) from a C program, on the real module: records,
 * the cursor, properties, files that load and files that do not, a save
 * that fails at close, eviction, and a forked child.
 *
 *   capi_test MODULE    exits 0 when every check passed
 *
 * Runs in a private directory of its own (also its XDG_RUNTIME_DIR and
 * TMPDIR, so that its lock and images are its own), removed at the end. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velkledger_c.h"

static int failures = 0;
static const char* module_path = NULL;
static char dir[1024];

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_CODE(call, want)                                                           \
  do {                                                                                   \
    const tERROR got_ = (call);                                                          \
    if (got_ != (want)) {                                                                \
      const char* name_ = velkledger_error_name(got_);                                   \
      fprintf(stderr, "%s:%d: %s gave %s (0x%08X), not %s\n", __FILE__, __LINE__, #call, \
              name_ ? name_ : "?", (unsigned)got_, #want);                               \
      ++failures;                                                                        \
    }                                                                                    \
  } while (0)

#define DATA 16

static void path_of(char* out, const char* name) { snprintf(out, 2048, "%s/%s", dir, name); }

static velkledger_options options_of(uint32_t data_size) {
  velkledger_options o;
  velkledger_options_init(&o);
  o.data_size = data_size;
  o.module_path = module_path;
  return o;
}

static void fill(unsigned char* data, uint64_t key) {
  for (int i = 0; i < DATA; ++i) data[i] = (unsigned char)(key * 31 + (uint64_t)i);
}

static int read_file(const char* path, unsigned char* out, size_t size, size_t* got) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  *got = fread(out, 1, size, f);
  fclose(f);
  return 0;
}

static void test_names_and_version(void) {
  uint32_t version = 0;
  CHECK_CODE(velkledger_library_version(&version), errOK);
  CHECK(version == VELKLEDGER_C_VERSION);
  CHECK(strcmp(velkledger_error_name(errRECORD_NOT_FOUND), "errRECORD_NOT_FOUND") == 0);
  CHECK(strcmp(velkledger_error_name(warnRECORD_UPDATED), "warnRECORD_UPDATED") == 0);
  CHECK(velkledger_error_name((tERROR)0x12345678) == NULL);
  velkledger_options o;
  CHECK_CODE(velkledger_options_init(&o), errOK);
  CHECK(o.struct_size == sizeof o && o.create &&
        o.flags == (VELKLEDGER_CHECKSUM | VELKLEDGER_SAVE_ON_CLOSE));
  CHECK_CODE(velkledger_options_init(NULL), errPARAMETER_INVALID);
}

static void test_records_and_cursor(void) {
  char path[4096];
  path_of(path, "records.db");
  velkledger_options o = options_of(DATA);
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;

  /* Keys at both ends of the range, stored out of order. */
  const uint64_t keys[] = {UINT64_MAX, 0, 0x8000000000000000ull, 42, 1};
  const size_t n = sizeof keys / sizeof keys[0];
  unsigned char data[DATA], back[DATA + 4];
  for (size_t i = 0; i < n; ++i) {
    fill(data, keys[i]);
    CHECK_CODE(velkledger_put(db, keys[i], data, DATA), errOK);
  }
  fill(data, 7);
  CHECK_CODE(velkledger_put(db, 42, data, DATA), warnRECORD_UPDATED);
  CHECK_CODE(velkledger_get(db, 42, back, sizeof back), errOK);
  CHECK(memcmp(back, data, DATA) == 0);

  /* Sizes that do not fit, absent keys, NULLs. */
  CHECK_CODE(velkledger_put(db, 5, data, DATA - 1), errPARAMETER_INVALID);
  CHECK_CODE(velkledger_put(db, 5, data, DATA + 1), errPARAMETER_INVALID);
  CHECK_CODE(velkledger_get(db, 5, back, DATA), errRECORD_NOT_FOUND);
  CHECK_CODE(velkledger_get(db, 42, back, DATA - 1), errBUFFER_TOO_SMALL);
  CHECK_CODE(velkledger_get(NULL, 42, back, DATA), errPARAMETER_INVALID);
  CHECK_CODE(velkledger_delete(db, 5), errRECORD_NOT_FOUND);

  /* The cursor: ascending keys, then the end. */
  const uint64_t sorted[] = {0, 1, 42, 0x8000000000000000ull, UINT64_MAX};
  uint32_t cursor = 0;
  uint64_t key = 0;
  for (size_t i = 0; i < n; ++i) {
    CHECK_CODE(velkledger_next(db, &cursor, &key, back, DATA), errOK);
    CHECK(key == sorted[i]);
    if (key != 42) {
      fill(data, key);
      CHECK(memcmp(back, data, DATA) == 0);
    }
  }
  CHECK(cursor == n);
  CHECK_CODE(velkledger_next(db, &cursor, &key, back, DATA), errRECORD_NOT_FOUND);

  CHECK_CODE(velkledger_delete(db, 0), errOK);
  CHECK_CODE(velkledger_get(db, 0, back, DATA), errRECORD_NOT_FOUND);

  velkledger_info info;
  CHECK_CODE(velkledger_get_info(db, &info), errOK);
  CHECK(info.key_size == 8 && info.data_size == DATA && info.database_type == 0);

  /* A second object of the process on the same file shares the records. */
  velkledger* other = NULL;
  CHECK_CODE(velkledger_open(path, &o, &other), errOK);
  CHECK_CODE(velkledger_get(other, 1, back, DATA), errOK);
  CHECK_CODE(velkledger_clear(other), errOK);
  CHECK_CODE(velkledger_get(db, 1, back, DATA), errRECORD_NOT_FOUND);
  CHECK_CODE(velkledger_close(other), errOK);
  CHECK_CODE(velkledger_close(db), errOK);
}

static void test_properties(void) {
  char path[4096];
  path_of(path, "properties.db");
  velkledger_options o = options_of(DATA);
  o.flags = VELKLEDGER_SCRAMBLE;
  o.max_size = 0x40000;
  o.max_age_days = 9;
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  /* What the options set, then what the setters set. */
  struct {
    tERROR (*get)(velkledger*, uint32_t*);
    tERROR (*set)(velkledger*, uint32_t);
    uint32_t opened, changed;
  } cases[] = {
      {velkledger_get_flags, velkledger_set_flags, VELKLEDGER_SCRAMBLE, VELKLEDGER_CHECKSUM},
      {velkledger_get_max_size, velkledger_set_max_size, 0x40000, 0x80000},
      {velkledger_get_max_age_days, velkledger_set_max_age_days, 9, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint32_t value = 0xFFFFFFFFu;
    CHECK_CODE(cases[i].get(db, &value), errOK);
    CHECK(value == cases[i].opened);
    CHECK_CODE(cases[i].set(db, cases[i].changed), errOK);
    CHECK_CODE(cases[i].get(db, &value), errOK);
    CHECK(value == cases[i].changed);
  }
  CHECK_CODE(velkledger_close(db), errOK);
}

/* Saved and loaded; a file that does not load is refused and never written;
 * a missing file without create. */
static void test_files(void) {
  char path[4096], copy[4096];
  path_of(path, "saved.db");
  path_of(copy, "copy.db");
  velkledger_options o = options_of(DATA);
  o.flags = VELKLEDGER_CHECKSUM; /* no save on close */
  velkledger* db = NULL;
  unsigned char data[DATA], back[DATA];
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  fill(data, 9);
  CHECK_CODE(velkledger_put(db, 9, data, DATA), errOK);
  CHECK_CODE(velkledger_save(db, NULL), errOK);
  CHECK_CODE(velkledger_save(db, copy), errOK);
  CHECK_CODE(velkledger_close(db), errOK);

  o.create = 0;
  o.data_size = 0; /* a loaded file has its own */
  CHECK_CODE(velkledger_open(copy, &o, &db), errOK);
  CHECK_CODE(velkledger_get(db, 9, back, DATA), errOK);
  CHECK(memcmp(back, data, DATA) == 0);
  CHECK_CODE(velkledger_close(db), errOK);

  char missing[4096];
  path_of(missing, "missing.db");
  CHECK_CODE(velkledger_open(missing, &o, &db), errNOT_FOUND);
  CHECK(db == NULL);
  o.create = 1; /* without a data size nothing is created */
  CHECK_CODE(velkledger_open(missing, &o, &db), errPARAMETER_INVALID);
  CHECK_CODE(velkledger_open(copy, &o, &db), errOK);
  CHECK_CODE(velkledger_close(db), errOK);
  o.create = 0;
  CHECK(access(missing, F_OK) != 0);

  /* One byte of the record data flipped: the checksum refuses it, with
   * create or without, and the file stays as it was even with save on close. */
  unsigned char bytes[65536];
  size_t size = 0;
  CHECK(read_file(path, bytes, sizeof bytes, &size) == 0 && size > 0);
  bytes[size - 1] ^= 0x40;
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL);
  if (f == NULL) return;
  fwrite(bytes, 1, size, f);
  fclose(f);
  for (int create = 0; create <= 1; ++create) {
    velkledger_options bad = options_of(DATA);
    bad.create = create;
    CHECK(velkledger_open(path, &bad, &db) < 0);
    CHECK(db == NULL);
    unsigned char after[65536];
    size_t after_size = 0;
    CHECK(read_file(path, after, sizeof after, &after_size) == 0);
    CHECK(after_size == size && memcmp(after, bytes, size) == 0);
  }

  /* Load into an open object: the file's records replace the object's. */
  CHECK_CODE(velkledger_open(missing, &o, &db), errNOT_FOUND);
  o = options_of(4);
  o.flags = 0;
  CHECK_CODE(velkledger_open(missing, &o, &db), errOK);
  if (db == NULL) return;
  CHECK_CODE(velkledger_load(db, copy), errOK);
  CHECK_CODE(velkledger_get(db, 9, back, DATA), errOK);
  CHECK(velkledger_load(db, path) < 0);
  CHECK_CODE(velkledger_get(db, 9, back, DATA), errNOT_INITIALIZED);
  CHECK_CODE(velkledger_close(db), errOK);
}

/* The save of the last close fails when the file's directory is gone: the
 * close says so. */
static void test_close_reports_failed_save(void) {
  char sub[2048], path[4096];
  path_of(sub, "gone");
  CHECK(mkdir(sub, 0700) == 0);
  snprintf(path, sizeof path, "%s/db", sub);
  velkledger_options o = options_of(DATA);
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  unsigned char data[DATA];
  fill(data, 1);
  CHECK_CODE(velkledger_put(db, 1, data, DATA), errOK);
  CHECK(rmdir(sub) == 0);
  CHECK(velkledger_close(db) < 0);
}

struct evicted {
  uint64_t count;
  uint64_t keys[4096];
  int data_ok;
};

static void on_evict(void* context, const velkledger_record* records, uint32_t count) {
  struct evicted* e = context;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char want[DATA];
    fill(want, records[i].key);
    if (records[i].data_size != DATA || memcmp(records[i].data, want, DATA) != 0) e->data_ok = 0;
    if (e->count < sizeof e->keys / sizeof e->keys[0]) e->keys[e->count] = records[i].key;
    ++e->count;
  }
}

/* At its size limit the database discards records; the callback gets each
 * one with its data, and the discard count agrees. */
static void test_eviction(void) {
  char path[4096];
  path_of(path, "evict.db");
  velkledger_options o = options_of(DATA);
  o.max_size = 4096; /* one cluster */
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  static struct evicted e;
  e.count = 0;
  e.data_ok = 1;
  CHECK_CODE(velkledger_set_evict_callback(db, on_evict, &e), errOK);
  unsigned char data[DATA];
  uint64_t key = 1;
  for (; key <= 2000 && e.count == 0; ++key) {
    fill(data, key);
    CHECK(velkledger_put(db, key, data, DATA) >= 0);
  }
  CHECK(e.count > 0);
  CHECK(e.data_ok);
  uint64_t discards = 0;
  CHECK_CODE(velkledger_get_discards(db, &discards), errOK);
  CHECK(discards == e.count);
  unsigned char back[DATA];
  for (uint64_t i = 0; i < e.count && i < 4096; ++i) {
    CHECK_CODE(velkledger_get(db, e.keys[i], back, DATA), errRECORD_NOT_FOUND);
  }
  /* Without a callback the discards are still counted. */
  CHECK_CODE(velkledger_set_evict_callback(db, NULL, NULL), errOK);
  const uint64_t before = e.count;
  for (uint64_t end = key + 200; key < end; ++key) {
    fill(data, key);
    CHECK(velkledger_put(db, key, data, DATA) >= 0);
  }
  CHECK(e.count == before);
  CHECK_CODE(velkledger_get_discards(db, &discards), errOK);
  CHECK(discards > before);
  CHECK_CODE(velkledger_close(db), errOK);
}

/* A child made by fork() may not use its parent's object, and may open its
 * own; what either writes the other reads. */
static void test_fork(void) {
  char path[4096];
  path_of(path, "fork.db");
  velkledger_options o = options_of(DATA);
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  unsigned char data[DATA], back[DATA];
  fill(data, 1);
  CHECK_CODE(velkledger_put(db, 1, data, DATA), errOK);
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    int bad = 0;
    bad |= velkledger_get(db, 1, back, DATA) != errACCESS_DENIED;
    bad |= velkledger_put(db, 3, data, DATA) != errACCESS_DENIED;
    bad |= velkledger_close(db) != errACCESS_DENIED;
    velkledger* own = NULL;
    bad |= velkledger_open(path, &o, &own) != errOK;
    bad |= own == NULL || velkledger_get(own, 1, back, DATA) != errOK;
    fill(data, 2);
    bad |= own == NULL || velkledger_put(own, 2, data, DATA) != errOK;
    bad |= velkledger_close(own) != errOK;
    _exit(bad);
  }
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK_CODE(velkledger_get(db, 3, back, DATA), errRECORD_NOT_FOUND);
  CHECK_CODE(velkledger_get(db, 2, back, DATA), errOK);
  fill(data, 2);
  CHECK(memcmp(back, data, DATA) == 0);
  CHECK_CODE(velkledger_close(db), errOK);
}

struct worker {
  velkledger* shared;
  uint64_t base;
  int bad;
};

/* Writes and reads its own keys through the shared object, and opens and
 * closes objects of its own meanwhile: every close makes the others' next
 * call look the methods up again. */
static void* work(void* arg) {
  struct worker* w = arg;
  char path[4096];
  path_of(path, "threads.db");
  velkledger_options o = options_of(DATA);
  unsigned char data[DATA], back[DATA];
  for (uint64_t i = 0; i < 2000; ++i) {
    /* Spread over the clusters, so that the database grows and never evicts. */
    const uint64_t key = (w->base + i) * 0x9E3779B97F4A7C15ull;
    fill(data, key);
    w->bad |= velkledger_put(w->shared, key, data, DATA) < 0;
    w->bad |= velkledger_get(w->shared, key, back, DATA) != errOK || memcmp(back, data, DATA) != 0;
    if (i % 100 == 0) {
      velkledger* own = NULL;
      w->bad |= velkledger_open(path, &o, &own) != errOK;
      w->bad |= velkledger_get(own, key, back, DATA) != errOK;
      w->bad |= velkledger_close(own) != errOK;
    }
  }
  return NULL;
}

/* One object used by several threads at once, beside objects of their own. */
static void test_threads(void) {
  char path[4096];
  path_of(path, "threads.db");
  velkledger_options o = options_of(DATA);
  o.max_size = 0x400000;
  velkledger* db = NULL;
  CHECK_CODE(velkledger_open(path, &o, &db), errOK);
  if (db == NULL) return;
  pthread_t threads[4];
  struct worker workers[4];
  for (int i = 0; i < 4; ++i) {
    workers[i] = (struct worker){db, (uint64_t)i * 2000, 0};
    CHECK(pthread_create(&threads[i], NULL, work, &workers[i]) == 0);
  }
  for (int i = 0; i < 4; ++i) {
    pthread_join(threads[i], NULL);
    CHECK(workers[i].bad == 0);
  }
  uint32_t cursor = 0;
  int count = 0;
  while (velkledger_next(db, &cursor, NULL, NULL, 0) == errOK) ++count;
  CHECK(count == 4 * 2000);
  uint64_t discards = 1;
  CHECK_CODE(velkledger_get_discards(db, &discards), errOK);
  CHECK(discards == 0);
  CHECK_CODE(velkledger_close(db), errOK);
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)type;
  (void)ftw;
  return remove(path);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: capi_test MODULE\n");
    return 2;
  }
  module_path = argv[1];
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, sizeof dir, "%s/velk-capi-XXXXXX", tmp != NULL && tmp[0] == '/' ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", dir, 1);
  setenv("TMPDIR", dir, 1);

  test_names_and_version();
  test_records_and_cursor();
  test_properties();
  test_files();
  test_close_reports_failed_save();
  test_eviction();
  test_fork();
  test_threads();

  nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) {
    fprintf(stderr, "capi_test: %d checks failed\n", failures);
    return 1;
  }
  printf("capi_test: ok\n");
  return 0;
}
