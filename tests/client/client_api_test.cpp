// The typed client API (tavrin/velkledger.h) on the real module: opening or
// creating a database file, numeric keys, properties set before Complete().
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using tavrin::DBF_CHECKSUM;
using tavrin::DBF_SAVE_ON_CLOSE;

constexpr tDWORD kType = 7;
constexpr tDWORD kDataSize = 16;
constexpr tDWORD kSize = 0x10000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ClientApiTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().LoadModule(VELK_MODULE_FILE), errOK);
  }

  // A complete object with save-on-close and a checksum, as the README's
  // example makes it.
  std::unique_ptr<tavrin::VelkLedger> Open() {
    auto db = std::make_unique<tavrin::VelkLedger>(host());
    EXPECT_EQ(db->SetFlags(DBF_CHECKSUM | DBF_SAVE_ON_CLOSE), errOK);
    EXPECT_EQ(db->Complete(), errOK);
    return db;
  }

  // A saved file of `records` records 1..records, the key in decimal as data.
  void MakeFile(const std::string& path, int records) {
    auto db = Open();
    ASSERT_EQ(db->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
    for (int key = 1; key <= records; ++key) {
      char data[kDataSize] = {};
      const std::string text = std::to_string(key);
      std::memcpy(data, text.data(), text.size());
      ASSERT_GE(db->UpdateRecord(key, data), 0);
    }
  }
};

TEST_F(ClientApiTest, OpenOrCreateCreatesWhereNothingIsAndLoadsWhatIs) {
  const std::string path = DbPath();
  {
    auto db = Open();
    bool created = false;
    ASSERT_EQ(db->OpenOrCreate(path, kType, 8, kDataSize, kSize, &created), errOK);
    EXPECT_TRUE(created);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file is written by the first save";
    ASSERT_EQ(db->UpdateRecord(42, "forty-two......."), errOK);
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "saved on close";

  // Loaded: the file's geometry, not the one asked for.
  auto db = Open();
  bool created = true;
  ASSERT_EQ(db->OpenOrCreate(path, kType + 1, 8, kDataSize * 2, kSize * 4, &created), errOK);
  EXPECT_FALSE(created);
  tDWORD type = 0, id_size = 0, data_size = 0;
  ASSERT_EQ(db->GetDBInfo(&type, &id_size, &data_size), errOK);
  EXPECT_EQ(type, kType);
  EXPECT_EQ(data_size, kDataSize);
  char back[kDataSize] = {};
  ASSERT_EQ(db->GetRecord(42, back), errOK);
  EXPECT_EQ(std::string(back, kDataSize), "forty-two.......");
}

TEST_F(ClientApiTest, OpenOrCreateJoinsTheImageAnotherObjectHolds) {
  const std::string path = DbPath();
  auto first = Open();
  ASSERT_EQ(first->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
  ASSERT_EQ(first->UpdateRecord(5, "not saved yet..."), errOK);

  auto second = Open();
  bool created = false;
  ASSERT_EQ(second->OpenOrCreate(path, kType, 8, kDataSize, kSize, &created), errOK);
  EXPECT_TRUE(created);
  char back[kDataSize] = {};
  EXPECT_EQ(second->GetRecord(5, back), errOK);
  // Another geometry cannot join it, and takes nothing from it.
  tavrin::VelkLedger other(host());
  ASSERT_EQ(other.Complete(), errOK);
  EXPECT_EQ(other.OpenOrCreate(path, kType, 8, kDataSize + 4, kSize), errOBJECT_ALREADY_EXISTS);
  EXPECT_EQ(first->GetRecord(5, back), errOK);
}

// Whatever lies at the path and does not load is returned as Load's result
// and survives the object's close with DBF_SAVE_ON_CLOSE byte for byte; the
// object is left without a database.
TEST_F(ClientApiTest, AFileThatDoesNotLoadIsNeverOverwritten) {
  const std::string good = DbPath("good");
  MakeFile(good, 4);
  const std::string saved = ReadFile(good);
  ASSERT_GT(saved.size(), 100u);

  struct Case {
    const char* name;
    std::string bytes;  // the file's content
    tERROR load;        // what Load says of it
  };
  std::string flipped = saved;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);  // a record's byte: checksum off
  std::string bad_signature = saved;
  bad_signature[0] = 'X';
  const Case cases[] = {
      {"checksum mismatch", flipped, errGENERIC_FAILURE},
      {"truncated inside a record", saved.substr(0, saved.size() - 3), errGENERIC_FAILURE},
      {"header only", saved.substr(0, 80), errGENERIC_FAILURE},
      {"shorter than a header", saved.substr(0, 40), errGENERIC_FAILURE},
      {"empty", "", errGENERIC_FAILURE},
      {"another signature", bad_signature, errBAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = DbPath(std::string("damaged-") + std::to_string(&c - cases));
    WriteFile(path, c.bytes);
    {
      auto db = Open();
      bool created = true;
      EXPECT_EQ(db->OpenOrCreate(path, kType, 8, kDataSize, kSize, &created), c.load);
      EXPECT_FALSE(created);
      tDWORD v = 0;
      EXPECT_EQ(db->GetDBInfo(&v, &v, &v), errNOT_INITIALIZED);
      std::string name = "?";
      ASSERT_EQ(db->GetFileName(&name), errOK);
      EXPECT_EQ(name, "");
      // A caller that goes on to InitNew, as the old "Load, else InitNew"
      // did, gets an image of its own, which no close saves over the file.
      ASSERT_EQ(db->InitNew(kType, 8, kDataSize, kSize), errOK);
      ASSERT_EQ(db->UpdateRecord(99, "must not land..."), errOK);
    }
    EXPECT_EQ(ReadFile(path), c.bytes);
    // Nothing of it is left in memory for the next one to join.
    auto again = Open();
    EXPECT_EQ(again->Load(path.c_str()), c.load);
  }
}

// Not a file, or nothing the process may read: refused, nothing created.
TEST_F(ClientApiTest, WhatIsNoReadableFileIsNotReplaced) {
  const std::string dir = DbPath("dir");
  std::filesystem::create_directory(dir);
  const std::string link = DbPath("dangling");
  std::filesystem::create_symlink(DbPath("nowhere"), link);
  for (const std::string& path : {dir, link}) {
    SCOPED_TRACE(path);
    {
      auto db = Open();
      EXPECT_EQ(db->OpenOrCreate(path, kType, 8, kDataSize, kSize), errGENERIC_FAILURE);
    }
    EXPECT_FALSE(std::filesystem::exists(DbPath("nowhere")));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A literal 0 is the key 0, as is 0 of any integral type: the record is the
// one whose RecordID is eight zero bytes.
TEST_F(ClientApiTest, IntegerKeysIncludingZero) {
  auto db = Open();
  ASSERT_EQ(db->OpenOrCreate(DbPath(), kType, 8, kDataSize, kSize), errOK);
  const unsigned char zero_id[8] = {};
  ASSERT_EQ(db->UpdateRecord(0, "key zero........"), errOK);
  char back[kDataSize] = {};
  ASSERT_EQ(db->GetRecord(zero_id, back), errOK);
  EXPECT_EQ(std::string(back, kDataSize), "key zero........");
  EXPECT_EQ(db->GetRecord(0u, back), errOK);
  EXPECT_EQ(db->GetRecord(uint64_t{0}, back), errOK);
  EXPECT_EQ(db->GetRecord(static_cast<short>(0), back), errOK);
  // An unsigned key and a signed one of the same bits are one key.
  ASSERT_EQ(db->UpdateRecord(0xFFFFFFFFFFFFFFFFull, "all ones........"), errOK);
  EXPECT_EQ(db->GetRecord(-1LL, back), errOK);
  EXPECT_EQ(std::string(back, kDataSize), "all ones........");
  EXPECT_EQ(db->DeleteRecord(0), errOK);
  EXPECT_EQ(db->GetRecord(zero_id, back), errRECORD_NOT_FOUND);
  // The one record left, without its RecordID and with it as a number.
  std::memset(back, 0, sizeof back);
  EXPECT_EQ(db->EnumRecords(0, nullptr, back), errOK);
  EXPECT_EQ(std::string(back, kDataSize), "all ones........");
  uint64_t key = 0;
  EXPECT_EQ(db->EnumRecords(0, &key, back), errOK);
  EXPECT_EQ(key, ~uint64_t{0});
  // nullptr stays a null RecordID.
  EXPECT_EQ(db->GetRecord(nullptr, back), errGENERIC_FAILURE);
}

// Properties set before Complete() are the ones the object starts with; the
// defaults do not overwrite them.
TEST_F(ClientApiTest, PropertiesSetBeforeCompleteAreKept) {
  const std::string path = DbPath();
  MakeFile(path, 3);
  tavrin::VelkLedger db(host());
  ASSERT_EQ(db.SetFlags(DBF_CHECKSUM | tavrin::DBF_LOAD_ON_NAME), errOK);
  ASSERT_EQ(db.SetMaxAgeDays(9), errOK);
  ASSERT_EQ(db.SetMaxDatabaseSize(0x8000), errOK);
  ASSERT_EQ(db.SetFileName(path), errOK);  // no database yet: only stored
  ASSERT_EQ(db.Complete(), errOK);
  tDWORD flags = 0, age = 0, limit = 0;
  std::string name;
  ASSERT_EQ(db.GetFlags(&flags), errOK);
  ASSERT_EQ(db.GetMaxAgeDays(&age), errOK);
  ASSERT_EQ(db.GetMaxDatabaseSize(&limit), errOK);
  ASSERT_EQ(db.GetFileName(&name), errOK);
  EXPECT_EQ(flags, DBF_CHECKSUM | tavrin::DBF_LOAD_ON_NAME);
  EXPECT_EQ(age, 9u);
  EXPECT_EQ(limit, 0x8000u);
  EXPECT_EQ(name, path);
  tDWORD v = 0;
  EXPECT_EQ(db.GetDBInfo(&v, &v, &v), errNOT_INITIALIZED) << "FileName alone loads nothing";
}

// The last client's save at close can fail (here: a file its owner may not
// write is never replaced); Close reports it, and only the last client saves.
TEST_F(ClientApiTest, CloseReportsTheSaveItMadeFailing) {
  const std::string path = DbPath();
  MakeFile(path, 1);
  auto first = Open();
  auto last = Open();
  ASSERT_EQ(first->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
  ASSERT_EQ(last->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
  ASSERT_EQ(last->UpdateRecord(2, "two............."), errOK);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  const std::string before = ReadFile(path);
  EXPECT_EQ(first->Close(), errOK) << "not the last client: nothing to save";
  EXPECT_LT(last->Close(), 0);
  EXPECT_EQ(ReadFile(path), before) << "the file is left as it was";
}

TEST_F(ClientApiTest, CloseClosesOnceAndLeavesNothingToCall) {
  const std::string path = DbPath();
  auto db = Open();
  ASSERT_EQ(db->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
  ASSERT_EQ(db->UpdateRecord(1, "one............."), errOK);
  EXPECT_EQ(db->Close(), errOK);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the close saved, as the last client";
  EXPECT_EQ(db->handle(), nullptr);
  EXPECT_EQ(db->Close(), errOK) << "closed already";
  char data[kDataSize];
  EXPECT_LT(db->GetRecord(1, data), 0);
  // Another object made now may get the closed one's address: the destructor
  // of the closed client must not close it.
  auto other = Open();
  ASSERT_EQ(other->OpenOrCreate(path, kType, 8, kDataSize, kSize), errOK);
  db.reset();
  EXPECT_EQ(other->GetRecord(1, data), errOK);
}

}  // namespace
}  // namespace velk
