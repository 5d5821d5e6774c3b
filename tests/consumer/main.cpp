// A client program built against the installed package: it loads the module
// the package names, creates a database with OpenOrCreate, writes records
// (key 0 among them), saves it and opens it back.
#include <tavrin/errors.h>
#include <tavrin/host.h>
#include <tavrin/velkledger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes one client process through a full round trip: load the module into a host, fill a new
// database, save it, drop the object, then reach the same path through a second object and compare
// the bytes. The host, the path and the 16-byte buffer are shared by both halves. A step that
// fails prints its reason to stderr and ends main with 1, so each later step may rely on the ones
// before it.
int Fail(const char* what, tERROR code) {
  std::fprintf(stderr, "consumer: %s failed: %s\n", what, tavrin::ErrorText(code).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer MODULE DATABASE\n");
    return 2;
  }
  const std::string module = argv[1];
  const std::string path = argv[2];
  tavrin::Host host;
  if (tERROR r = host.LoadModule(module); r < 0) return Fail("LoadModule", r);

  uint8_t data[16];
  // The text is exactly 16 characters, so the terminator is left out and the buffer must be
  // compared by length, not as a string.
  std::memcpy(data, "consumer-record!", 16);
  {
    // The block destroys this object before the second one is made, so the reopening does not lean
    // on it.
    tavrin::VelkLedger db(host);
    // Properties first, then Complete().
    if (tERROR r = db.SetFlags(tavrin::DBF_CHECKSUM); r < 0) return Fail("SetFlags", r);
    if (tERROR r = db.Complete(); r < 0) return Fail("Complete", r);
    bool created = false;
    if (tERROR r = db.OpenOrCreate(path, 1, 8, sizeof data, 0x10000, &created); r < 0) {
      return Fail("OpenOrCreate", r);
    }
    if (!created) {
      std::fprintf(stderr, "consumer: %s exists already\n", path.c_str());
      return 1;
    }
    if (tERROR r = db.UpdateRecord(0x1234, data); r < 0) return Fail("UpdateRecord", r);
    if (tERROR r = db.UpdateRecord(0, data); r < 0) return Fail("UpdateRecord(0)", r);
    if (tERROR r = db.Save(path.c_str()); r < 0) return Fail("Save", r);
  }
  tavrin::VelkLedger db(host);
  if (tERROR r = db.Complete(); r < 0) return Fail("Complete", r);
  // Starts as true, the opposite of the first pass, so the check below passes only if the call
  // cleared it.
  bool created = true;
  if (tERROR r = db.OpenOrCreate(path, 1, 8, sizeof data, 0x10000, &created); r < 0) {
    return Fail("OpenOrCreate", r);
  }
  if (created) {
    std::fprintf(stderr, "consumer: the saved file was not loaded\n");
    return 1;
  }
  for (uint64_t key : {uint64_t{0x1234}, uint64_t{0}}) {
    uint8_t back[16] = {};
    if (tERROR r = db.GetRecord(key, back); r < 0) return Fail("GetRecord", r);
    if (std::memcmp(back, data, sizeof data) != 0) {
      std::fprintf(stderr, "consumer: the record came back changed\n");
      return 1;
    }
  }
  std::printf("consumer: ok\n");
  return 0;
}
