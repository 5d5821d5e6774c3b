// The typed client API against a fake VelkLedger interface registered here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tavrin/velkledger.h"
#include "test_util.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using testing_util::HostTest;

// The fake's state record: what its methods were called with.
struct FakeState {
  tDWORD args[4];
  // The one record the fake holds: UpdateRecord overwrites it whatever the id was. The fixed sizes
  // 8 and 4 are the id_size and data_size that the tests pass to InitNew.
  unsigned char id[8];
  unsigned char data[4];
  char path[32];
  tDWORD last_slot;
  tDWORD flags;
  char file_name[64];
};

// The data block has sizeof(FakeState) bytes because Register passes that size. Nothing here fills
// a new one, so the test that expects an empty FileName relies on the host handing it out that
// way.
FakeState* S(hOBJECT obj) { return static_cast<FakeState*>(obj->data); }

// Takes any values and succeeds, so a test can compare args with what it passed. GetDBInfo later
// hands the first three back.
tERROR InitNew(hOBJECT obj, tDWORD type, tDWORD id_size, tDWORD data_size, tDWORD requested) {
  FakeState* s = S(obj);
  s->last_slot = kSlotInitNew;
  s->args[0] = type;
  s->args[1] = id_size;
  s->args[2] = data_size;
  s->args[3] = requested;
  return errOK;
}
// Load fails by design after recording its path: the test needs an error code to see that the
// client returns it unchanged. Paths longer than 31 characters are cut.
tERROR LoadOrSave(hOBJECT obj, const char* path, tDWORD slot) {
  S(obj)->last_slot = slot;
  std::snprintf(S(obj)->path, sizeof S(obj)->path, "%s", path);
  return slot == kSlotLoad ? errBAD_SIGNATURE : errOK;
}
tERROR Load(hOBJECT obj, const char* path) { return LoadOrSave(obj, path, kSlotLoad); }
tERROR Save(hOBJECT obj, const char* path) { return LoadOrSave(obj, path, kSlotSave); }
tERROR GetRecord(hOBJECT obj, const void* id, void* data) {
  S(obj)->last_slot = kSlotGetRecord;
  if (std::memcmp(id, S(obj)->id, 8) != 0) return errRECORD_NOT_FOUND;
  std::memcpy(data, S(obj)->data, 4);
  return errOK;
}
// Answers with the warning even for the first record, so that a result other than errOK is seen to
// pass through the client.
tERROR UpdateRecord(hOBJECT obj, const void* id, const void* data) {
  S(obj)->last_slot = kSlotUpdateRecord;
  std::memcpy(S(obj)->id, id, 8);
  std::memcpy(S(obj)->data, data, 4);
  return warnRECORD_UPDATED;
}
tERROR DeleteRecord(hOBJECT obj, const void* id) {
  S(obj)->last_slot = kSlotDeleteRecord;
  return std::memcmp(id, S(obj)->id, 8) == 0 ? errOK : errRECORD_NOT_FOUND;
}
tERROR GetDBInfo(hOBJECT obj, tDWORD* type, tDWORD* id_size, tDWORD* data_size) {
  S(obj)->last_slot = kSlotGetDBInfo;
  *type = S(obj)->args[0];
  *id_size = S(obj)->args[1];
  *data_size = S(obj)->args[2];
  return errOK;
}
tERROR ClearDatabase(hOBJECT obj) {
  S(obj)->last_slot = kSlotClearDatabase;
  return errNOT_INITIALIZED;
}
tERROR EnumRecords(hOBJECT obj, tDWORD index, void* id, void* data) {
  S(obj)->last_slot = kSlotEnumRecords;
  // Only index 0 exists. On failure neither buffer is written.
  if (index != 0) return errRECORD_NOT_FOUND;
  std::memcpy(id, S(obj)->id, 8);
  std::memcpy(data, S(obj)->data, 4);
  return errOK;
}

// The size is reported before the buffer is looked at, so a null buffer works as a size query and
// a short one still learns what it needs.
tERROR GetFlags(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  *out_size = 4;
  if (buffer == nullptr) return errOK;
  if (size < 4) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, &S(obj)->flags, 4);
  return errOK;
}
tERROR SetFlags(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  *out_size = 4;
  if (size < 4) return errBUFFER_TOO_SMALL;
  std::memcpy(&S(obj)->flags, buffer, 4);
  return errOK;
}
tERROR GetName(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  // The size counts the NUL: "" needs 1 byte and "/tmp/x.db" needs 10. The client's GetText asks
  // for this size with a null buffer, then reads that many bytes.
  const size_t n = std::strlen(S(obj)->file_name) + 1;
  *out_size = static_cast<tDWORD>(n);
  if (buffer == nullptr) return errOK;
  if (size < n) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, S(obj)->file_name, n);
  return errOK;
}
tERROR SetName(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  *out_size = sizeof S(obj)->file_name;
  // The client sends the length plus the NUL, so 63 characters just fit. A longer name is refused
  // before the copy, which leaves the old one in place.
  if (size > sizeof S(obj)->file_name) return errBUFFER_TOO_SMALL;
  std::snprintf(S(obj)->file_name, sizeof S(obj)->file_name, "%s", static_cast<char*>(buffer));
  return errOK;
}

const char kDescription[] = "Velk Ledger";
// The two constant rows have no handlers: the number, or the address of the text, sits in the row
// itself with its size, 12 being the 11 characters of the description and the NUL. Register passes
// the row count as a literal 5, so a new row must change that too. MaxDatabaseSize is left out for
// the test of an unknown property.
const tvPropertyEntry kProperties[] = {
    {kPropInterfaceVersion, 1, 4, 4, nullptr, nullptr},
    {kPropInterfaceDescription, reinterpret_cast<uintptr_t>(kDescription), 12, 12, nullptr,
     nullptr},
    {kPropFlags, 0, 0, 0, GetFlags, SetFlags},
    {kPropMaxAgeDays, 0, 0, 0, GetFlags, SetFlags},  // shares the word: routing is by id
    {kPropFileName, 0, 0, 0, GetName, SetName},
};

// The order must follow VelkLedgerSlot. The client picks a method by slot and casts it to that
// slot's signature, so two swapped rows would be called with the wrong arguments.
const tvMethod kMethods[kVelkLedgerMethodCount] = {
    reinterpret_cast<tvMethod>(&InitNew),      reinterpret_cast<tvMethod>(&Load),
    reinterpret_cast<tvMethod>(&Save),         reinterpret_cast<tvMethod>(&GetRecord),
    reinterpret_cast<tvMethod>(&UpdateRecord), reinterpret_cast<tvMethod>(&DeleteRecord),
    reinterpret_cast<tvMethod>(&GetDBInfo),    reinterpret_cast<tvMethod>(&ClearDatabase),
    reinterpret_cast<tvMethod>(&EnumRecords),
};

class VelkLedgerClient : public HostTest {
 protected:
  // Must run before a VelkLedger is constructed, since the constructor creates the object at once.
  // A smaller method_count registers just the first slots.
  tERROR Register(tDWORD method_count = kVelkLedgerMethodCount) {
    return host_.root()->sys->RegisterInterface(host_.root(), kIidVelkLedger, 58006, 0, 1, 70,
                                                nullptr, 0, kMethods, method_count, kProperties, 5,
                                                sizeof(FakeState), 0);
  }
};

TEST_F(VelkLedgerClient, MethodsReachTheirSlotsWithTheirArguments) {
  ASSERT_EQ(Register(), errOK);
  VelkLedger db(host_);
  ASSERT_EQ(db.status(), errOK);
  // Refused in the client: Refresh reports the incomplete object before a method is looked up, so
  // the fake is not reached.
  EXPECT_EQ(db.InitNew(1, 8, 4, 4096), errOBJECT_NOT_COMPLETE) << "before Complete";
  ASSERT_EQ(db.Complete(), errOK);
  EXPECT_EQ(db.Complete(), errPARAMETER_INVALID);
  FakeState* s = S(db.handle());

  EXPECT_EQ(db.InitNew(3, 8, 4, 4096), errOK);
  EXPECT_THAT(s->args, ElementsAre(3u, 8u, 4u, 4096u));
  tDWORD type = 0, id_size = 0, data_size = 0;
  EXPECT_EQ(db.GetDBInfo(&type, &id_size, &data_size), errOK);
  EXPECT_EQ(s->last_slot, kSlotGetDBInfo);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(id_size, 8u);
  EXPECT_EQ(data_size, 4u);
  EXPECT_EQ(db.Load("/a/b.db"), errBAD_SIGNATURE);
  EXPECT_STREQ(s->path, "/a/b.db");
  EXPECT_EQ(db.Save("/c.db"), errOK);
  EXPECT_EQ(s->last_slot, kSlotSave);
  EXPECT_STREQ(s->path, "/c.db");

  // The key's low word goes first, each word little-endian.
  const unsigned char data[4] = {9, 8, 7, 6};
  // This and the next calls cover both directions of the key conversion: the stored bytes are
  // checked directly, then EnumRecords must rebuild the same key from them.
  EXPECT_EQ(db.UpdateRecord(uint64_t{0x1122334455667788}, data), warnRECORD_UPDATED);
  EXPECT_THAT(s->id, ElementsAre(0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11));
  unsigned char out[4] = {};
  EXPECT_EQ(db.GetRecord(uint64_t{0x1122334455667788}, out), errOK);
  EXPECT_THAT(out, ElementsAre(9, 8, 7, 6));
  // Its bytes run from 0x11 to 0x88, the stored id backwards, so the fake's comparison fails.
  EXPECT_EQ(db.GetRecord(uint64_t{0x8877665544332211}, out), errRECORD_NOT_FOUND);
  uint64_t key = 0;
  EXPECT_EQ(db.EnumRecords(0, &key, out), errOK);
  EXPECT_EQ(key, 0x1122334455667788u);
  EXPECT_EQ(db.EnumRecords(1, &key, out), errRECORD_NOT_FOUND);
  EXPECT_EQ(db.DeleteRecord(uint64_t{0x1122334455667788}), errOK);
  EXPECT_EQ(s->last_slot, kSlotDeleteRecord);
  EXPECT_EQ(db.ClearDatabase(), errNOT_INITIALIZED);
  EXPECT_EQ(s->last_slot, kSlotClearDatabase);
}

// The object is never completed here: property calls go straight to the host and skip Resolve,
// which would refuse them.
TEST_F(VelkLedgerClient, PropertiesAreTyped) {
  ASSERT_EQ(Register(), errOK);
  VelkLedger db(host_);
  tDWORD value = 0;
  EXPECT_EQ(db.GetInterfaceVersion(&value), errOK);
  EXPECT_EQ(value, 1u);
  std::string text;
  EXPECT_EQ(db.GetInterfaceDescription(&text), errOK);
  EXPECT_EQ(text, "Velk Ledger");
  EXPECT_EQ(db.SetFlags(0x19), errOK);
  EXPECT_EQ(db.GetFlags(&value), errOK);
  EXPECT_EQ(value, 0x19u);
  EXPECT_EQ(db.GetMaxAgeDays(&value), errOK);
  EXPECT_EQ(value, 0x19u);
  EXPECT_EQ(db.GetMaxDatabaseSize(&value), errPROPERTY_NOT_FOUND) << "the fake has none";
  EXPECT_EQ(db.GetFileName(&text), errOK);
  EXPECT_EQ(text, "");
  EXPECT_EQ(db.SetFileName("/tmp/x.db"), errOK);
  EXPECT_EQ(db.GetFileName(&text), errOK);
  EXPECT_EQ(text, "/tmp/x.db");
  // 64 characters and the NUL make 65 bytes, one more than file_name holds.
  EXPECT_EQ(db.SetFileName(std::string(64, 'n')), errBUFFER_TOO_SMALL);
}

TEST_F(VelkLedgerClient, MissingInterfaceOrMethodIsReported) {
  {
    // With no interface registered the constructor leaves a null handle, and the methods and the
    // setter below repeat the status it stored. The block ends this client's life before the
    // interface is registered.
    VelkLedger db(host_);
    EXPECT_EQ(db.status(), errINTERFACE_NOT_FOUND);
    EXPECT_EQ(db.handle(), nullptr);
    EXPECT_EQ(db.Complete(), errINTERFACE_NOT_FOUND);
    EXPECT_EQ(db.ClearDatabase(), errINTERFACE_NOT_FOUND);
    EXPECT_EQ(db.SetFlags(1), errINTERFACE_NOT_FOUND);
  }
  // Three methods cover slots 0 to 2, so Save is the last one present and GetRecord, slot 3, is
  // missing.
  ASSERT_EQ(Register(3), errOK);
  VelkLedger db(host_);
  ASSERT_EQ(db.Complete(), errOK);
  EXPECT_EQ(db.Save("/x"), errOK);
  // The null buffer is harmless: Resolve fails on the empty slot before anything is called.
  EXPECT_EQ(db.GetRecord(uint64_t{1}, nullptr), errMETHOD_NOT_FOUND);
}

// Closing through the host changes its close count. The next call on either client sees the
// difference and reads its method table again: the closed object gets null entries, the other one
// gets its methods back.
TEST_F(VelkLedgerClient, AnObjectClosedBehindTheClientsBackIsNotCalled) {
  ASSERT_EQ(Register(), errOK);
  VelkLedger db(host_);
  ASSERT_EQ(db.Complete(), errOK);
  ASSERT_EQ(db.Save("/c.db"), errOK);
  VelkLedger other(host_);
  ASSERT_EQ(other.Complete(), errOK);
  ASSERT_EQ(host_.CloseObject(db.handle()), errOK);
  EXPECT_EQ(db.Save("/d.db"), errMETHOD_NOT_FOUND);
  EXPECT_EQ(other.Save("/e.db"), errOK) << "another object's methods stay";
  EXPECT_STREQ(S(other.handle())->path, "/e.db");
}

}  // namespace
}  // namespace tavrin
