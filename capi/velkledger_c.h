/* The C API of Velk Ledger: a database of fixed-size records keyed by 64-bit
 * keys, shared by every process of the machine that opens the same file.
 *
 * Plain C (C99 and later, and C++), for programs in any language that can
 * call C. The library (libvelkledger_c) carries the Tavrin host and loads
 * the Velk Ledger module itself; a program links only this library:
 *
 *   cc app.c $(pkg-config --cflags --libs velkledger_c)
 *
 * Every function but velkledger_error_name returns a tERROR code
 * (tavrin/errors.h): negative for a failure, 0 for success, positive for a
 * success with a warning (warnRECORD_UPDATED from velkledger_put when a
 * record was replaced). Nothing is printed.
 *
 * Threads: a database object may be used by several threads; its calls run
 * one at a time. Every call of every process on one database runs under one
 * machine-wide lock; a call waits for it up to 30 s, and then gives up with
 * errTIMEOUT.
 *
 * Processes: a database object belongs to the process that opened it. In a
 * process made by fork() every call on an object of the parent fails with
 * errACCESS_DENIED and changes nothing; the child opens the database again
 * (velkledger_close of the inherited object frees nothing of the parent's).
 * A program that forks while another of its threads is inside a call of
 * this library must not use the library in the child.
 *
 * One host per process: this library keeps one Tavrin host for the process
 * and loads the module into it at the first velkledger_open; a program using
 * it makes no Tavrin host of its own. */
#ifndef VELKLEDGER_C_H_
#define VELKLEDGER_C_H_

#include <stddef.h>
#include <stdint.h>

#include "tavrin/errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this API. A program compiled against MAJOR.MINOR runs
 * with a library of the same MAJOR and a MINOR at least as high. */
#define VELKLEDGER_C_VERSION_MAJOR 1
#define VELKLEDGER_C_VERSION_MINOR 0
#define VELKLEDGER_C_VERSION ((VELKLEDGER_C_VERSION_MAJOR << 16) | VELKLEDGER_C_VERSION_MINOR)

/* Bits of the flags property. CHECKSUM: a save stores an MD5 checksum and a
 * load checks it. SCRAMBLE: a save scrambles the record data. COMPACT_ON_SAVE:
 * a save first drops records not read or written for more than max_age_days.
 * SAVE_ON_CLOSE: the last object of the machine to close the database saves
 * it to its file. */
#define VELKLEDGER_CHECKSUM 0x01u
#define VELKLEDGER_SCRAMBLE 0x02u
#define VELKLEDGER_COMPACT_ON_SAVE 0x04u
#define VELKLEDGER_SAVE_ON_CLOSE 0x10u

/* A database object: one process's handle on a database. */
typedef struct velkledger velkledger;

/* How velkledger_open opens a database. Fill it with velkledger_options_init,
 * then change what you need. */
typedef struct velkledger_options {
  /* sizeof(velkledger_options), set by velkledger_options_init: the version
   * of this structure. */
  uint32_t struct_size;
  /* Nonzero: a database is created where no file is (the default). Zero:
   * a missing file is the load's failure. */
  int create;
  /* For a database created: the bytes of each record's data (no default;
   * 0 opens only a database that is there), a number of your choosing kept
   * in the header (default 0), and the cluster area it starts with in bytes
   * (default 0: one cluster). A loaded file keeps its own. */
  uint32_t data_size;
  uint32_t database_type;
  uint32_t initial_size;
  /* The properties the object starts with (see velkledger_set_flags and the
   * others). Defaults: VELKLEDGER_CHECKSUM | VELKLEDGER_SAVE_ON_CLOSE, the
   * module's size limit (1 MiB of cluster area) and 180 days. */
  uint32_t flags;
  uint32_t max_size;
  uint32_t max_age_days;
  /* The module file to load, or NULL (the default) for the one installed
   * with this library: velkledger/libvelkledger.so in the directory of
   * libvelkledger_c. Only the first open of a process that loads a module
   * uses it; later opens share that module. */
  const char* module_path;
} velkledger_options;

/* Fills *options with the defaults. errPARAMETER_INVALID for NULL. */
tERROR velkledger_options_init(velkledger_options* options);

/* This library's VELKLEDGER_C_VERSION into *version. */
tERROR velkledger_library_version(uint32_t* version);

/* The name of a code ("errRECORD_NOT_FOUND"), or NULL for a code that has
 * none. The string is static. */
const char* velkledger_error_name(tERROR code);

/* Opens the database file at `path` into a new object (*out; NULL on a
 * failure). `options` NULL: the defaults.
 *
 * When a file (or anything, even a dangling symbolic link) is at `path`, it
 * is loaded: the image another process holds for it is joined, or the file
 * is read and checked. A file that does not load is never replaced: the
 * open fails with the load's code (errBAD_SIGNATURE, errVERSION_NOT_SUPPORTED,
 * errGENERIC_FAILURE, ...) and nothing is saved over it. When nothing is at
 * `path` and options->create is set, a database of options->data_size bytes
 * per record is created (or the image another process made for `path`
 * joined); its file is written by the first save, or at the last close with
 * VELKLEDGER_SAVE_ON_CLOSE. errNOT_FOUND when nothing is at `path` and
 * create is zero; errPARAMETER_INVALID for a NULL argument, an
 * options->struct_size this library does not know, or nothing at `path`
 * with create set and a data_size of 0; errOBJECT_ALREADY_EXISTS when the image others hold has
 * another data size. `path` is taken relative to the working directory and
 * made absolute (its directory resolved): every name of one file in one
 * directory opens the same database. Loading the module fails with its own
 * code (errNOT_FOUND, errMODULE_NOT_VALID). */
tERROR velkledger_open(const char* path, const velkledger_options* options, velkledger** out);

/* Closes the object and frees it (also on a failure); NULL does nothing.
 * When it is the last object of the machine on the database and
 * VELKLEDGER_SAVE_ON_CLOSE is set, the database is saved to its file first:
 * a failed save is returned (errGENERIC_FAILURE, ...), and the file is then
 * as the last successful save left it. errACCESS_DENIED for an object of
 * the parent in a forked child (nothing is closed, see Processes). */
tERROR velkledger_close(velkledger* db);

/* Reads the record of `key` into `data`, which has room for `size` bytes
 * (at least the data size; velkledger_info tells it), and counts the read
 * (it keeps the record from eviction and compaction). errRECORD_NOT_FOUND
 * when there is none; errBUFFER_TOO_SMALL when `size` is less than the data
 * size; errTIMEOUT when the lock stayed busy. */
tERROR velkledger_get(velkledger* db, uint64_t key, void* data, uint32_t size);

/* Stores `size` bytes of `data` as the record of `key`: 0 when the record
 * is new, warnRECORD_UPDATED when it replaced one. `size` must be the data
 * size (errPARAMETER_INVALID otherwise). At max_size, a full cluster makes
 * room by discarding up to ten of its records least recently used (see
 * velkledger_set_evict_callback); errDATABASE_FULL when no room could be
 * made. */
tERROR velkledger_put(velkledger* db, uint64_t key, const void* data, uint32_t size);

/* Removes the record of `key`; errRECORD_NOT_FOUND when there is none. */
tERROR velkledger_delete(velkledger* db, uint64_t key);

/* The records in ascending key order, one per call: set *cursor to 0, then
 * each call fills *key and `data` (room for `size` bytes; either may be
 * NULL) with the record at *cursor and advances it. errRECORD_NOT_FOUND
 * past the last record. Sequential calls take constant time while nothing
 * is written; a record written or removed meanwhile (by anyone) shifts the
 * records after it, which are then seen twice or not at all. Reading does
 * not count as a use. */
tERROR velkledger_next(velkledger* db, uint32_t* cursor, uint64_t* key, void* data, uint32_t size);

/* What a database is. */
typedef struct velkledger_info {
  uint32_t database_type;
  uint32_t key_size;  /* bytes of a key as stored: 8 */
  uint32_t data_size; /* bytes of each record's data */
} velkledger_info;

/* Fills *info. */
tERROR velkledger_get_info(velkledger* db, velkledger_info* info);

/* Removes every record, for every process on the database. */
tERROR velkledger_clear(velkledger* db);

/* Writes the database to the file at `path`, or, for NULL, to the file it
 * was opened from, with the object's flags (checksum, scrambling,
 * compaction first). The new file replaces the old one only when whole: a
 * failed save leaves the previous file as it was. */
tERROR velkledger_save(velkledger* db, const char* path);

/* Leaves the object's database and loads the file at `path` in its place
 * (joining the image another process holds for it). On a failure the object
 * is left without a database (record calls give errNOT_INITIALIZED) and
 * nothing is saved over `path`. */
tERROR velkledger_load(velkledger* db, const char* path);

/* The properties. Flags take effect at the next save or close, max_size at
 * the next write, max_age_days at the next compacting save. */
tERROR velkledger_get_flags(velkledger* db, uint32_t* flags);
tERROR velkledger_set_flags(velkledger* db, uint32_t flags);
/* The limit of the cluster area in bytes: at it, writes evict instead of
 * growing the database. */
tERROR velkledger_get_max_size(velkledger* db, uint32_t* bytes);
tERROR velkledger_set_max_size(velkledger* db, uint32_t bytes);
/* The age in days beyond which a compacting save drops a record (0: none). */
tERROR velkledger_get_max_age_days(velkledger* db, uint32_t* days);
tERROR velkledger_set_max_age_days(velkledger* db, uint32_t days);

/* One record, as given to an eviction callback. */
typedef struct velkledger_record {
  uint64_t key;
  const void* data; /* data_size bytes, valid during the callback only */
  uint32_t data_size;
  uint32_t last_access_day; /* days since 1970 of its last read or write */
  uint32_t hit_count;       /* reads since the database was last saved */
} velkledger_record;

/* Receives the records an object's call discarded to make room: `count`
 * records, their data as the module offered them just before it discarded
 * them. Called by the call that discarded them (velkledger_put), on its
 * thread, once it has released the database lock and before it returns;
 * it may call this library, on this object too. */
typedef void (*velkledger_evict_fn)(void* context, const velkledger_record* records,
                                    uint32_t count);

/* Sets (or, with NULL, removes) the object's eviction callback. */
tERROR velkledger_set_evict_callback(velkledger* db, velkledger_evict_fn callback, void* context);

/* How many records the object's calls have discarded to make room since it
 * was opened (with a callback or without). */
tERROR velkledger_get_discards(velkledger* db, uint64_t* count);

#ifdef __cplusplus
}
#endif

#endif /* VELKLEDGER_C_H_ */
