// The module as the host sees it: entry, registration, object life and
// properties, driven through tavrin's typed client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module/object.h"
#include "module/properties.h"
#include "module/registration.h"
#include "services/trace.h"
#include "store/database.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

// The client's flag bits are the module's.
static_assert(tavrin::DBF_CHECKSUM == DBF_CHECKSUM && tavrin::DBF_SCRAMBLE == DBF_SCRAMBLE &&
              tavrin::DBF_COMPACT_ON_SAVE == DBF_COMPACT_ON_SAVE &&
              tavrin::DBF_LOAD_ON_NAME == DBF_LOAD_ON_NAME &&
              tavrin::DBF_SAVE_ON_CLOSE == DBF_SAVE_ON_CLOSE);

// A failed stat of whatever kind counts as absent, and a directory would count as present.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Adds nothing to ModuleTest, so the module starts unregistered. The tests call or attach
// ModuleEntry themselves, after arranging whatever failure they need.
class EntryTest : public testing::ModuleTest {};

TEST_F(EntryTest, OtherReasonsDoNothing) {
  for (tDWORD reason : {0u, 1u, 2u, 3u, 99u, 102u}) {
    // The preset value would reveal a write: for a reason that is neither load nor unload, the
    // entry must return 1 and leave the result as it was.
    tERROR result = 0x1234;
    EXPECT_EQ(ModuleEntry(host().root(), reason, &result), 1u) << reason;
    EXPECT_EQ(result, 0x1234) << reason;
  }
  tavrin::VelkLedger db(host());
  EXPECT_LT(db.status(), 0);  // nothing was registered
}

TEST_F(EntryTest, LoadRegistersTheInterface) {
  // Starts as an error, so errOK below must have been written by the load.
  tERROR result = -1;
  EXPECT_EQ(ModuleEntry(host().root(), TV_REASON_LOAD, &result), 1u);
  EXPECT_EQ(result, errOK);
  tavrin::VelkLedger db(host());
  ASSERT_EQ(db.status(), errOK);
  ASSERT_EQ(db.Complete(), errOK);
  tDWORD version = 0;
  std::string description;
  EXPECT_EQ(db.GetInterfaceVersion(&version), errOK);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(db.GetInterfaceDescription(&description), errOK);
  EXPECT_EQ(description, "Velk Ledger");
}

TEST_F(EntryTest, UnresolvedImportsFailTheLoadBeforeRegistration) {
  // Set before the entry runs. The host's error must come back in the result with a return of 0,
  // and the client's failing status then shows that registration was never reached.
  host().FailImportTable(errIMPORT_NOT_FOUND);
  tERROR result = 0;
  EXPECT_EQ(ModuleEntry(host().root(), TV_REASON_LOAD, &result), 0u);
  EXPECT_EQ(result, errIMPORT_NOT_FOUND);
  EXPECT_EQ(CountLines("errIMPORT_NOT_FOUND", 300), 1);
  tavrin::VelkLedger db(host());
  EXPECT_LT(db.status(), 0);
}

// A host that offers no ref to its mutexes: the methods lock through the
// mutex objects' methods, as they did before there was one.
TEST_F(EntryTest, WithoutTheMutexRefImportTheMethodsLockAsBefore) {
  host().FailImportFunction(errIMPORT_NOT_FOUND);
  ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  tavrin::VelkLedger db(host());
  ASSERT_EQ(db.Complete(), errOK);
  // ObjectInitDone clears MutexRef when the host gives none. The null Lock shows that the calls
  // below take the other way of locking.
  EXPECT_EQ(Data(db.handle())->MutexRef.Lock, nullptr);
  EXPECT_EQ(db.InitNew(1, 8, 16, 0x4000), errOK);
  const std::vector<uint8_t> data(16, 9);
  EXPECT_EQ(db.UpdateRecord(uint64_t{9}, data.data()), errOK);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(db.GetRecord(uint64_t{9}, out.data()), errOK);
  EXPECT_EQ(out, data);
}

TEST_F(EntryTest, ARefusedRegistrationIsTracedTwice) {
  host().FailRegistration(errACCESS_DENIED);
  tERROR result = 0;
  EXPECT_EQ(ModuleEntry(host().root(), TV_REASON_LOAD, &result), 0u);
  EXPECT_EQ(result, errACCESS_DENIED);
  // One failed load leaves two lines: level 200 carries the error code and level 300 names the
  // interface. An exact count of 1 also catches a line traced twice.
  EXPECT_EQ(CountLines("velk\t(IID_VELKLEDGER) registered [error=0x80000046]", 200), 1);
  EXPECT_EQ(CountLines("velk\tcannot register \"VelkLedger\" interface", 300), 1);
}

TEST_F(EntryTest, AfterUnloadTracesAreDropped) {
  tERROR result = 0;
  ASSERT_EQ(ModuleEntry(host().root(), TV_REASON_LOAD, &result), 1u);
  // A fresh value, because the load has just written errOK. Unload must return 1 without touching
  // it.
  result = 0x55;
  EXPECT_EQ(ModuleEntry(host().root(), TV_REASON_UNLOAD, &result), 1u);
  EXPECT_EQ(result, 0x55);
  // The caller gets an error, and the count of 0 shows that the text did not reach the log either.
  EXPECT_EQ(services::Trace(host().root(), 300, "velk\tlost"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tlost"), 0);
}

// Objects of the registered interface.
class LifecycleTest : public testing::ModuleTest {
 protected:
  // The base set-up comes first. Attaching here lets each test create objects at once.
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }
  // Flags are set before Complete, so the object already has them when the test receives it. The
  // checks are EXPECT because ASSERT returns no value and cannot be used in a function that must
  // return one.
  std::unique_ptr<tavrin::VelkLedger> Open(tDWORD flags = 0) {
    auto db = std::make_unique<tavrin::VelkLedger>(host());
    EXPECT_EQ(db->status(), errOK);
    EXPECT_EQ(db->SetFlags(flags), errOK);
    EXPECT_EQ(db->Complete(), errOK);
    return db;
  }
  // Record data of the 16 bytes that these tests give InitNew as the data size.
  static std::vector<uint8_t> Data16(uint8_t fill) { return std::vector<uint8_t>(16, fill); }
};

TEST_F(LifecycleTest, DefaultsAfterObjectInit) {
  auto db = Open();
  tDWORD v = 0;
  EXPECT_EQ(db->GetMaxDatabaseSize(&v), errOK);
  EXPECT_EQ(v, 1048576u);
  EXPECT_EQ(db->GetMaxAgeDays(&v), errOK);
  EXPECT_EQ(v, 180u);
  // Open has already set the flags to 0, so this reads back that call rather than a default.
  EXPECT_EQ(db->GetFlags(&v), errOK);
  EXPECT_EQ(v, 0u);
  // Starts non-empty, so a getter that left the string alone would fail the check.
  std::string name = "x";
  EXPECT_EQ(db->GetFileName(&name), errOK);
  EXPECT_EQ(name, "");
  // ObjectInit creates the security and ObjectInitDone the mutex, so the two pointers show that
  // both callbacks did their work.
  EXPECT_NE(Data(db->handle())->pSecurity, nullptr);
  EXPECT_NE(Data(db->handle())->hMutex, nullptr);
}

// The methods lock through the host's ref to the mutex when it offers one,
// and through the mutex object's methods when it does not.
TEST_F(LifecycleTest, TheDatabaseMutexIsLockedThroughTheHostsRefWhereItHasOne) {
  auto db = Open();
  const tvMutexRef& ref = Data(db->handle())->MutexRef;
  ASSERT_NE(ref.Lock, nullptr);
  // The ref must lead to the object's own mutex. A ref to another one would lock without excluding
  // those who lock through hMutex.
  EXPECT_EQ(ref.mutex, Data(db->handle())->hMutex);
  EXPECT_EQ(db->InitNew(1, 8, 16, 0x4000), errOK);
  EXPECT_EQ(db->UpdateRecord(uint64_t{7}, Data16(7).data()), errOK);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(db->GetRecord(uint64_t{7}, out.data()), errOK);
  EXPECT_EQ(out, Data16(7));
}

TEST_F(LifecycleTest, U32AccessorsSizesAndResults) {
  auto db = Open();
  // The raw accessors are called on the handle, which gives the test control over sizes, null
  // buffers and the out size.
  hOBJECT obj = db->handle();
  using Accessor = tERROR (*)(hOBJECT, tDWORD*, tDWORD, void*, tDWORD);
  struct Case {
    const char* name;
    Accessor get, set;
  } cases[] = {
      {"Flags", GetFlags, SetFlags},
      {"MaxAgeDays", GetMaxAgeDays, SetMaxAgeDays},
      {"MaxDatabaseSize", GetMaxDatabaseSize, SetMaxDatabaseSize},
  };
  for (const Case& c : cases) {
    tDWORD out = 0;
    // A large value is stored as it is, since the setters check no range.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(c.set(obj, &out, 0, &value, 4), errOK) << c.name;
    EXPECT_EQ(out, 4u);
    out = 0;
    EXPECT_EQ(c.get(obj, &out, 0, nullptr, 0), errOK) << c.name;  // a size query
    EXPECT_EQ(out, 4u);
    uint32_t read = 0;
    // Three bytes are one too few. The getter must refuse without a partial copy, so read stays 0.
    EXPECT_EQ(c.get(obj, &out, 0, &read, 3), errBUFFER_TOO_SMALL) << c.name;
    EXPECT_EQ(read, 0u);
    // A size above 4 is accepted, but exactly four bytes are written. The variable holds no more
    // than that.
    EXPECT_EQ(c.get(obj, &out, 0, &read, 8), errOK) << c.name;
    EXPECT_EQ(read, 0xDEADBEEFu) << c.name;
    // This value must never be stored: the last read of the loop still expects 0xDEADBEEF after
    // both the short and the null set.
    uint32_t other = 7;
    out = 0;
    EXPECT_EQ(c.set(obj, &out, 0, &other, 3), errBUFFER_TOO_SMALL) << c.name;
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(c.set(obj, &out, 0, nullptr, 4), errOK) << c.name;  // nothing changes
    EXPECT_EQ(c.get(obj, &out, 0, &read, 4), errOK) << c.name;
    EXPECT_EQ(read, 0xDEADBEEFu) << c.name;
  }
}

TEST_F(LifecycleTest, FileNameLimits) {
  auto db = Open();
  hOBJECT obj = db->handle();
  tDWORD out = 0;
  // An empty name still needs one byte, for its NUL.
  EXPECT_EQ(velk::GetFileName(obj, &out, 0, nullptr, 0), errOK);
  EXPECT_EQ(out, 1u);

  // The longest name that fits: 519 characters and the NUL fill the 520-byte field.
  std::string longest(519, 'a');
  EXPECT_EQ(velk::SetFileName(obj, &out, 0, longest.data(), 520), errOK);
  EXPECT_EQ(out, 520u);
  // A buffer of 521 bytes passes the size limit, but its 520 characters leave no room for the NUL,
  // so the length check refuses it. The out size reports the whole field.
  std::string too_long(520, 'b');
  out = 0;
  EXPECT_EQ(velk::SetFileName(obj, &out, 0, too_long.data(), 521), errBUFFER_TOO_SMALL);
  EXPECT_EQ(out, 520u);
  // The text is empty, yet 522 is over the buffer limit, so the size alone refuses it. The earlier
  // name must survive both refusals.
  std::vector<char> big(522, '\0');
  EXPECT_EQ(velk::SetFileName(obj, &out, 0, big.data(), 522), errBUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(Data(obj)->FileName), longest);

  // A text without its NUL within the buffer is taken as the buffer's bytes.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(velk::SetFileName(obj, &out, 0, const_cast<char*>(unterminated), 3), errOK);
  EXPECT_EQ(out, 4u);
  std::string name;
  EXPECT_EQ(db->GetFileName(&name), errOK);
  EXPECT_EQ(name, "xyz");
  // "xyz" fits in three bytes but its NUL does not, so the getter refuses and reports 4.
  char small[3];
  EXPECT_EQ(velk::GetFileName(obj, &out, 0, small, 3), errBUFFER_TOO_SMALL);
  EXPECT_EQ(out, 4u);
}

TEST_F(LifecycleTest, LoadOnNameActsOnlyWithADatabase) {
  const std::string saved = DbPath("saved");
  {
    // The writer works on an image of another name and is gone before the reader opens, so the
    // reader can get record 42 only from the saved file.
    auto writer = Open();
    ASSERT_EQ(writer->SetFileName(DbPath("w")), errOK);
    ASSERT_EQ(writer->InitNew(1, 8, 16, 0x10000), errOK);
    ASSERT_EQ(writer->UpdateRecord(42, Data16(4).data()), errOK);
    ASSERT_EQ(writer->Save(saved.c_str()), errOK);
  }
  auto db = Open(DBF_LOAD_ON_NAME);
  ASSERT_EQ(db->SetFileName(saved), errOK);  // no database yet: only stored
  EXPECT_EQ(Data(db->handle())->pHeader, nullptr);

  // Still no header, so this name is only stored. InitNew then creates an image without record 42.
  ASSERT_EQ(db->SetFileName(DbPath("other")), errOK);
  ASSERT_EQ(db->InitNew(1, 8, 16, 0x10000), errOK);
  ASSERT_EQ(db->SetFileName(""), errOK);  // an empty name loads nothing
  EXPECT_NE(Data(db->handle())->pHeader, nullptr);
  ASSERT_EQ(db->SetFileName(saved), errOK);  // now it switches to the file
  std::vector<uint8_t> out(16);
  // The setter returns 0 even when Load fails. Finding the record is what proves the switch.
  EXPECT_EQ(db->GetRecord(42, out.data()), errOK);
  EXPECT_EQ(out, Data16(4));
}

TEST_F(LifecycleTest, SaveOnCloseSavesOnlyWhenTheLastClientCloses) {
  const std::string path = DbPath();
  auto a = Open(DBF_SAVE_ON_CLOSE);
  auto b = Open(DBF_SAVE_ON_CLOSE);
  // Both objects use the same name, so the second InitNew joins the first one's image and Clients
  // becomes 2.
  for (auto* db : {a.get(), b.get()}) {
    ASSERT_EQ(db->SetFileName(path), errOK);
    ASSERT_EQ(db->InitNew(1, 8, 16, 0x10000), errOK);
  }
  ASSERT_EQ(a->UpdateRecord(7, Data16(7).data()), errOK);
  // This close sees two clients and only leaves. The next sees Clients at 1 and saves.
  a.reset();
  EXPECT_FALSE(FileExists(path));
  b.reset();
  ASSERT_TRUE(FileExists(path));
  auto c = Open();
  ASSERT_EQ(c->Load(path.c_str()), errOK);
  // The first object wrote this record and the second one saved it, so the save covers the shared
  // image and not one object's changes.
  EXPECT_EQ(c->GetRecord(7, nullptr), errOK);
}

TEST_F(LifecycleTest, ClosingWithoutADatabaseSavesNothing) {
  auto db = Open(DBF_SAVE_ON_CLOSE);
  ASSERT_EQ(db->SetFileName(DbPath()), errOK);
  // The flag and the name are both set, so the null pHeader alone keeps ObjectClose from saving.
  EXPECT_EQ(ObjectClose(db->handle()), errOK);
  EXPECT_FALSE(FileExists(DbPath()));
}

TEST_F(LifecycleTest, ObjectsClosingAtOnceSaveOnceAndCountRight) {
  const std::string path = DbPath();
  constexpr int kObjects = 6;
  std::vector<std::unique_ptr<tavrin::VelkLedger>> dbs;
  // Each object adds its own record, with its index as the key, to the one shared image.
  for (int i = 0; i < kObjects; ++i) {
    dbs.push_back(Open(DBF_SAVE_ON_CLOSE));
    ASSERT_EQ(dbs.back()->SetFileName(path), errOK);
    ASSERT_EQ(dbs.back()->InitNew(1, 8, 16, 0x10000), errOK);
    ASSERT_EQ(dbs.back()->UpdateRecord(static_cast<uint64_t>(i), Data16(1).data()), errOK);
  }
  EXPECT_EQ(Data(dbs[0]->handle())->pHeader->Clients, static_cast<uint32_t>(kObjects));
  std::vector<std::thread> threads;
  // ObjectClose holds the mutex from its test of Clients to the end of the detach. The count
  // therefore falls from 6 one step at a time, and a single thread finds it at 1.
  for (int i = 0; i < kObjects; ++i)
    threads.emplace_back([&, i] { EXPECT_EQ(ObjectClose(dbs[i]->handle()), errOK); });
  // The last close writes the file, so it may be examined only after every thread has ended.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(FileExists(path));
  auto check = Open();
  ASSERT_EQ(check->Load(path.c_str()), errOK);
  EXPECT_EQ(Data(check->handle())->pHeader->Clients, 1u);  // a fresh image: all had left
  // Keys 0 to 5 must all be there, although the object that saved had written just one of them.
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(check->GetRecord(i, nullptr), errOK) << i;
}

}  // namespace
}  // namespace velk
