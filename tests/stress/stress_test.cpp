// Many processes, several objects each, one database at its size limit: the
// image stays sound, and no record is lost that was not offered for eviction.
//
// The run lasts VELK_STRESS_SECONDS (default 20) seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "format/checker.h"
#include "module/registration.h"
#include "platform/section.h"
#include "store/database.h"
#include "store/eviction.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

constexpr int kProcesses = 8;
constexpr int kObjectsPerProcess = 3;
constexpr uint32_t kDataSize = 16;
constexpr uint32_t kLimit = 0x10000;  // 16 clusters of 127 records
constexpr int kKeysPerProcess = 400;  // 3200 keys for about 2000 places

int StressSeconds() {
  const char* s = std::getenv("VELK_STRESS_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 20;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Process p owns the keys whose low byte is p; their high words spread over
// every cluster, so that the processes' keys share clusters.
uint64_t KeyFor(int process, int n) {
  const uint64_t high = static_cast<uint64_t>(n) * 0x9E3779B1u;
  return (high << 32) | (static_cast<uint64_t>(n) << 8) | static_cast<uint64_t>(process);
}

std::vector<uint8_t> PayloadOf(uint64_t key, uint32_t version) {
  std::vector<uint8_t> d(kDataSize);
  std::memcpy(d.data(), &key, 8);
  std::memcpy(d.data() + 8, &version, 4);
  std::memcpy(d.data() + 12, &version, 4);
  return d;
}

// A call again while the lock is busy, as a client does: on a loaded machine
// eight processes and their Saves can hold it past the 500-ms wait.
template <class F>
tERROR Retry(F&& call) {
  tERROR r = call();
  for (int n = 0; r == errTIMEOUT && n < 120; ++n) r = call();
  return r;
}

// The last thing a process did to one of its keys.
struct LastOp {
  bool present = false;
  uint32_t version = 0;
  uint64_t started = 0;  // before the call that did it
};

class StressTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }

  std::unique_ptr<tavrin::VelkLedger> Open(const std::string& path) {
    auto db = std::make_unique<tavrin::VelkLedger>(host());
    if (db->status() < 0 || db->SetMaxDatabaseSize(kLimit) < 0 || db->Complete() < 0 ||
        db->SetFileName(path) < 0 || db->InitNew(7, 8, kDataSize, kLimit) < 0)
      return nullptr;
    return db;
  }

  // One worker process: random calls on its own keys through its objects,
  // logging the last operation of every key and every key it was offered
  // for eviction (with the time of the offer).
  int Work(int process, const std::string& path, uint64_t until) {
    std::vector<std::unique_ptr<tavrin::VelkLedger>> dbs;
    for (int i = 0; i < kObjectsPerProcess; ++i) {
      dbs.push_back(Open(path));
      if (dbs.back() == nullptr) return 10;
    }
    std::ofstream offers(tmpdir() + "offers." + std::to_string(process));
    host().AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                       [&](hOBJECT, tDWORD, tDWORD, void*, void* buffer, tDWORD* size) {
                         const uint64_t at = NowNs();
                         const uint32_t record = 8 + kDataSize + 8;
                         const auto* bytes = static_cast<const uint8_t*>(buffer);
                         for (uint32_t off = 0; off + record <= *size; off += record)
                           offers << tavrin::LoadRecordKey(bytes + off) << ' ' << at << '\n';
                         return errOK;
                       });
    std::mt19937_64 rng(static_cast<uint64_t>(process) * 7919 + 1);
    std::vector<LastOp> last(kKeysPerProcess);
    std::vector<uint8_t> out(kDataSize);
    uint32_t version = 0;
    uint64_t calls = 0;
    while (NowNs() < until) {
      ++calls;
      tavrin::VelkLedger& db = *dbs[rng() % dbs.size()];
      const int n = static_cast<int>(rng() % kKeysPerProcess);
      const uint64_t key = KeyFor(process, n);
      const int op = static_cast<int>(rng() % 100);
      const uint64_t started = NowNs();
      if (op < 50) {
        ++version;
        const tERROR r =
            Retry([&] { return db.UpdateRecord(key, PayloadOf(key, version).data()); });
        if (r < 0) return 20;
        last[n] = {true, version, started};
      } else if (op < 80) {
        const tERROR r = Retry([&] { return db.GetRecord(key, out.data()); });
        if (r >= 0 && out != PayloadOf(key, last[n].version)) return 30;  // someone else's data
        if (r < 0 && r != errRECORD_NOT_FOUND) return 31;
      } else if (op < 92) {
        const tERROR r = Retry([&] { return db.DeleteRecord(key); });
        if (r < 0 && r != errRECORD_NOT_FOUND) return 40;
        last[n] = {false, last[n].version, started};
      } else if (op < 99) {
        uint64_t id = 0;
        const auto index = static_cast<tDWORD>(rng() % 2500);
        const tERROR r = Retry([&] { return db.EnumRecords(index, &id, out.data()); });
        if (r < 0 && r != errRECORD_NOT_FOUND) return 50;
        if (r >= 0 && std::memcmp(out.data(), &id, 8) != 0) return 51;  // data with its key
      } else {
        if (Retry([&] { return db.Save(path.c_str()); }) < 0) return 60;
      }
    }
    offers.flush();
    std::ofstream(tmpdir() + "calls." + std::to_string(process)) << calls << '\n';
    std::ofstream log(tmpdir() + "last." + std::to_string(process));
    for (int n = 0; n < kKeysPerProcess; ++n)
      log << n << ' ' << last[n].present << ' ' << last[n].version << ' ' << last[n].started
          << '\n';
    log.flush();
    dbs.clear();  // every object closes and counts itself out
    return 0;
  }
};

TEST_F(StressTest, ProcessesSharingADatabaseAtItsLimit) {
  const std::string path = DbPath();
  auto keeper = Open(path);
  ASSERT_NE(keeper, nullptr);
  const uint64_t until = NowNs() + static_cast<uint64_t>(StressSeconds()) * 1000000000ull;

  std::vector<std::unique_ptr<testing::Child>> workers;
  for (int p = 0; p < kProcesses; ++p)
    workers.push_back(std::make_unique<testing::Child>(
        [&, p](const testing::Child::Link&) { return Work(p, path, until); }));
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(workers[p]->Wait(), 0) << "process " << p;

  const DatabaseData* d = Data(keeper->handle());
  // Follow the image to its current size (by asking for a key of no
  // process: key 1 is process 1's), then check it.
  ASSERT_EQ(keeper->GetRecord(KeyFor(kProcesses, 0), nullptr), errRECORD_NOT_FOUND);
  EXPECT_EQ(testing::ImageProblem(d->pMappingView, d->MappedSize), "");
  EXPECT_EQ(d->pHeader->Clients, 1u);

  // Offers of a key after its last write excuse its absence.
  std::map<uint64_t, uint64_t> last_offer;
  int offered = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(tmpdir() + "offers." + std::to_string(p));
    uint64_t key = 0, at = 0;
    while (in >> key >> at) {
      last_offer[key] = std::max(last_offer[key], at);
      ++offered;
    }
  }
  EXPECT_GT(offered, 0) << "the database never reached its limit";
  int checked = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(tmpdir() + "last." + std::to_string(p));
    int n = 0;
    LastOp op;
    while (in >> n >> op.present >> op.version >> op.started) {
      const uint64_t key = KeyFor(p, n);
      std::vector<uint8_t> out(kDataSize);
      const tERROR r = keeper->GetRecord(key, out.data());
      if (!op.present) {
        if (op.started != 0) {
          EXPECT_EQ(r, errRECORD_NOT_FOUND) << std::hex << key;
        }
        continue;
      }
      const auto offer = last_offer.find(key);
      const bool excused = offer != last_offer.end() && offer->second > op.started;
      if (r >= 0) {
        EXPECT_EQ(out, PayloadOf(key, op.version)) << std::hex << key;
      } else {
        EXPECT_TRUE(excused) << "lost without an offer: " << std::hex << key;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, kProcesses * kKeysPerProcess / 2);
  uint64_t calls = 0;
  for (int p = 0; p < kProcesses; ++p) {
    uint64_t n = 0;
    std::ifstream(tmpdir() + "calls." + std::to_string(p)) >> n;
    calls += n;
  }
  std::printf(
      "stress: %d processes x %d objects, %llu calls, %d records offered, %d keys checked\n",
      kProcesses, kObjectsPerProcess, static_cast<unsigned long long>(calls), offered, checked);
  RecordProperty("calls", std::to_string(calls));

  char name[128];
  ASSERT_EQ(platform::SectionObjectName(d->SectionName, name, sizeof name, nullptr), errOK);
  keeper.reset();
  const int fd = shm_open(name, O_RDONLY, 0);
  EXPECT_LT(fd, 0) << "the region outlived its last holder";
  if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace velk
