// A client program built against the installed package: it loads the
// installed module, creates a database, writes and reads a record, saves it
// and loads it back.
#include <tavrin/errors.h>
#include <tavrin/host.h>
#include <tavrin/velkledger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what, tERROR code) {
  std::fprintf(stderr, "consumer: %s failed: %s\n", what, tavrin::ErrorText(code).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer MODULE_DIR DATABASE\n");
    return 2;
  }
  const std::string module = std::string(argv[1]) + "/libvelkledger.so";
  const std::string path = argv[2];
  tavrin::Host host;
  if (tERROR r = host.LoadModule(module); r < 0) return Fail("LoadModule", r);

  uint8_t data[16];
  std::memcpy(data, "consumer-record!", 16);
  {
    tavrin::VelkLedger db(host);
    if (tERROR r = db.Complete(); r < 0) return Fail("Complete", r);
    if (tERROR r = db.SetFlags(1); r < 0) return Fail("SetFlags", r);  // with a checksum
    if (tERROR r = db.SetFileName(path); r < 0) return Fail("SetFileName", r);
    if (tERROR r = db.InitNew(1, 8, sizeof data, 0x10000); r < 0) return Fail("InitNew", r);
    if (tERROR r = db.UpdateRecord(0x1234, data); r < 0) return Fail("UpdateRecord", r);
    if (tERROR r = db.Save(path.c_str()); r < 0) return Fail("Save", r);
  }
  tavrin::VelkLedger db(host);
  if (tERROR r = db.Complete(); r < 0) return Fail("Complete", r);
  if (tERROR r = db.Load(path.c_str()); r < 0) return Fail("Load", r);
  uint8_t back[16] = {};
  if (tERROR r = db.GetRecord(0x1234, back); r < 0) return Fail("GetRecord", r);
  if (std::memcmp(back, data, sizeof data) != 0) {
    std::fprintf(stderr, "consumer: the record came back changed\n");
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
