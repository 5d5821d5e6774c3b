// Fixtures for tests of the module's routines.
//
// ModuleTest gives every test a host of its own: a private temporary
// directory (TMPDIR), a private lock namespace, trace lines captured in
// memory, and the module's host side attached to it. It makes objects whose
// state record is a zeroed DatabaseData with a working database mutex, as the
// object callbacks would leave them.
#ifndef VELK_TESTS_SUPPORT_MODULE_TEST_H_
#define VELK_TESTS_SUPPORT_MODULE_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/module_host.h"
#include "tavrin/host.h"

namespace velk::testing {

// A unique name for this test in this process: "<suite>.<test>.<pid>".
std::string UniqueTestName();

// Makes a fresh directory under the system's temporary directory and
// removes it, with its content, when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // ends with '/'

 private:
  std::string path_;
};

// Makes `dir` the working directory of the process for one scope, and the
// previous one again at its end, however the scope ends.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

struct TraceLine {
  tDWORD level;
  std::string text;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  tavrin::Host& host() { return module_host_->host(); }
  const std::string& tmpdir() const { return tmpdir_->path(); }
  const std::string& lock_namespace() const { return namespace_; }

  // A new object with a zeroed DatabaseData and its "VELKv2" mutex. Closed
  // by TearDown.
  hOBJECT NewObject();
  // The same without test assertions, for child processes: null on failure.
  // `file_name` goes into the object's FileName.
  hOBJECT MakeObject(const std::string& file_name = "");
  // A database path of this test, in its temporary directory.
  std::string DbPath(const std::string& name = "db") const { return tmpdir() + name; }
  static void SetFileName(hOBJECT obj, const std::string& name) {
    ModuleHost::SetFileName(obj, name);
  }
  static DatabaseData* DataOf(hOBJECT obj) { return Data(obj); }

  // Trace lines captured so far (all levels up to 600).
  std::vector<TraceLine> lines();
  void ClearLines();
  // Number of captured lines that contain `text`, at `level` when it is not 0.
  int CountLines(const std::string& text, tDWORD level = 0);

 private:
  std::unique_ptr<TempDir> tmpdir_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
  std::string namespace_;
  std::unique_ptr<ModuleHost> module_host_;
  std::mutex lines_mutex_;
  std::vector<TraceLine> lines_;
};

// An image laid out in the test's own memory and given to an object as if it
// were mapped: header pointer, view, mapped size and comparator set.
class MemoryImage {
 public:
  // A fresh image of the given record parameters and requested size, with
  // `capacity` bytes of memory behind it (at least its DatabaseSize).
  MemoryImage(uint32_t page_size, uint32_t database_type, uint32_t record_data_size,
              uint32_t requested_size, uint32_t capacity = 0);
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  DatabaseHeader* header() { return reinterpret_cast<DatabaseHeader*>(bytes_); }
  uint8_t* bytes() { return bytes_; }
  uint32_t capacity() const { return capacity_; }

  // Gives the image to the object. Returns the comparator choice (1 = ok).
  tERROR AttachTo(hOBJECT obj);
  // Takes it back (header pointer, view, cursor and geometry cleared).
  static void Detach(hOBJECT obj);

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t capacity_ = 0;
};

// RecordID bytes of a key (low word first).
struct Key {
  explicit Key(uint64_t k);
  uint8_t bytes[8];
  const void* data() const { return bytes; }
};

// VerifyImage's problem with an image, "" when it is sound: what a failed
// expectation prints.
std::string ImageProblem(const void* image, uint64_t size);

}  // namespace velk::testing

#endif  // VELK_TESTS_SUPPORT_MODULE_TEST_H_
