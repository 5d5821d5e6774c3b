/* A C program built against the installed C API with the C compiler alone:
 * it opens DATABASE (creating it) through the module installed beside the
 * library, writes two records (key 0 among them), closes it (saving it),
 * opens it again and reads them back. */
#include <stdio.h>
#include <string.h>
#include <velkledger_c.h>

static int fail(const char* what, tERROR code) {
  const char* name = velkledger_error_name(code);
  fprintf(stderr, "c_consumer: %s failed: %s (0x%08X)\n", what, name ? name : "?", (unsigned)code);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_consumer DATABASE\n");
    return 2;
  }
  const char data[16] = "c-consumer-rec!";
  velkledger_options options;
  velkledger_options_init(&options);
  options.data_size = sizeof data;
  velkledger* db = NULL;
  tERROR r = velkledger_open(argv[1], &options, &db);
  if (r < 0) return fail("velkledger_open", r);
  const uint64_t keys[] = {0x1234, 0};
  for (int i = 0; i < 2; ++i) {
    if ((r = velkledger_put(db, keys[i], data, sizeof data)) < 0) return fail("velkledger_put", r);
  }
  if ((r = velkledger_close(db)) < 0) return fail("velkledger_close", r);

  options.create = 0;
  if ((r = velkledger_open(argv[1], &options, &db)) < 0) return fail("velkledger_open", r);
  for (int i = 0; i < 2; ++i) {
    char back[16] = {0};
    if ((r = velkledger_get(db, keys[i], back, sizeof back)) < 0) return fail("velkledger_get", r);
    if (memcmp(back, data, sizeof data) != 0) {
      fprintf(stderr, "c_consumer: the record came back changed\n");
      return 1;
    }
  }
  if ((r = velkledger_close(db)) < 0) return fail("velkledger_close", r);
  printf("c_consumer: ok\n");
  return 0;
}
