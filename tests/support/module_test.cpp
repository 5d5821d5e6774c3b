/*
 * Gives each test its own surroundings and gives module objects something to work on. SetUp builds
 * a temporary directory and then a host whose trace sink fills a mutex-guarded list that the tests
 * query; TearDown undoes this in reverse. Where no real mapping is wanted, MemoryImage lays out a
 * fresh image on the heap and AttachTo points an object's state record at it until Detach.
 */
#include "support/module_test.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "format/checker.h"
#include "format/layout.h"
#include "region/mapping.h"
#include "store/comparator.h"
#include "tavrin/errors.h"

namespace velk::testing {

std::string UniqueTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("test");
  // Names of parameterised tests contain slashes: "Sizes/Fit.Works/0" becomes "Sizes_Fit.Works_0"
  // before the pid is added.
  for (char& c : name)
    if (c == '/') c = '_';
  return name + "." + std::to_string(getpid());
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = std::string(made) + "/";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
  std::error_code ec;
  saved_ = std::filesystem::current_path(ec).string();
  // ok_ is set only when the old directory is known and the change succeeded, so the destructor
  // never goes back from a move that did not happen.
  ok_ = !ec && chdir(dir.c_str()) == 0;
}

WorkingDirectory::~WorkingDirectory() {
  if (ok_ && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_;
}

void ModuleTest::SetUp() {
  tmpdir_ = std::make_unique<TempDir>();
  const char* old = std::getenv("TMPDIR");
  had_tmpdir_ = old != nullptr;
  if (had_tmpdir_) saved_tmpdir_ = old;
  // Comes after the TempDir is made, as temp_directory_path() reads TMPDIR itself; a TempDir made
  // later in the test lands inside this one.
  setenv("TMPDIR", tmpdir_->path().c_str(), 1);

  namespace_ = "t." + UniqueTestName();
  module_host_ = std::make_unique<ModuleHost>(
      namespace_, 600, [this](hOBJECT, tDWORD level, const std::string& line) {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.push_back({level, line});
      });
  ASSERT_TRUE(module_host_->ok());
}

void ModuleTest::TearDown() {
  // The host goes first, while its directory, TMPDIR and the line list its sink writes to still
  // exist.
  module_host_.reset();
  if (had_tmpdir_)
    setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
  else
    unsetenv("TMPDIR");
  tmpdir_.reset();
}

hOBJECT ModuleTest::MakeObject(const std::string& file_name) {
  return module_host_->MakeObject(file_name);
}

hOBJECT ModuleTest::NewObject() {
  hOBJECT obj = MakeObject();
  EXPECT_NE(obj, nullptr) << "no object";
  return obj;
}

std::vector<TraceLine> ModuleTest::lines() {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  return lines_;
}

void ModuleTest::ClearLines() {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  lines_.clear();
}

int ModuleTest::CountLines(const std::string& text, tDWORD level) {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  int n = 0;
  for (const TraceLine& l : lines_)
    if ((level == 0 || l.level == level) && l.text.find(text) != std::string::npos) ++n;
  return n;
}

MemoryImage::MemoryImage(uint32_t page_size, uint32_t database_type, uint32_t record_data_size,
                         uint32_t requested_size, uint32_t capacity) {
  DatabaseHeader h;
  if (!MakeFreshHeader(&h, page_size, database_type, kRecordIDSize, record_data_size,
                       requested_size)) {
    ADD_FAILURE() << "no fresh header for these parameters";
    return;
  }
  capacity_ = capacity < h.DatabaseSize ? h.DatabaseSize : capacity;
  // aligned_alloc wants a multiple of the alignment: 5000 bytes become 8192, while capacity_ stays
  // 5000.
  const size_t rounded = (capacity_ + 4095) / 4096 * 4096;
  bytes_ = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  std::memset(bytes_, 0, rounded);
  std::memcpy(bytes_, &h, sizeof h);
}

MemoryImage::~MemoryImage() { std::free(bytes_); }

// The object only borrows the memory, which ~MemoryImage frees without telling it, so Detach
// first. MappedSize is the header's DatabaseSize, even when capacity_ is larger.
tERROR MemoryImage::AttachTo(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  d->pMappingView = bytes_;
  d->pHeader = header();
  d->MappedSize = header()->DatabaseSize;
  return AssignRecordCompareFunc(obj);
}

void MemoryImage::Detach(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  d->pMappingView = nullptr;
  d->pHeader = nullptr;
  d->MappedSize = 0;
  // What the object knew of the image goes with it, as when it leaves a region.
  d->Cursor = EnumCursor{};
  d->Geometry = AttachedGeometry{};
}

Key::Key(uint64_t k) { StoreKey(bytes, k); }

std::string ImageProblem(const void* image, uint64_t size) {
  ProblemText problem;
  if (VerifyImage(image, size, &problem) >= 0) return "";
  // A refusal without a text still gets one, since "" means a sound image.
  return problem.empty() ? "refused without a text" : std::string(problem);
}

}  // namespace velk::testing
