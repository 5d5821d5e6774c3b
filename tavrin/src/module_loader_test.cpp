// Loading modules from files: the metadata check before the load, the
// reasons the entry is called with, the library's life, and ELF files that
// lie about their tables.
#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Loads real test modules, and damaged copies of one, and checks the result, the reason text and
// the trace lines. The modules trace the reason their entry is called with, 100 at load and 101 at
// unload, so the kept lines show whether any module code ran and when. Two parameterized suites
// share the tracing fixture: one takes prepared modules and paths from a table of refusals, the
// other patches the bytes of the valid module, writes them to a temporary directory and expects a
// refusal before the dynamic loader sees the file.
constexpr tDWORD kTestIid = 4711;

// A file that cannot be opened gives an empty vector and no error, so callers that need contents
// must check the size.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// RTLD_NOLOAD yields a handle only if the library is already in the process. That handle counts as
// a reference and must be closed, or the check itself would keep the library mapped.
bool IsMapped(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// A host whose trace lines up to level 500 are kept.
class ModuleLoaderTest : public testing_util::HostTest {
 protected:
  ModuleLoaderTest() {
    host_.SetTraceLevel(500);
    host_.TraceToCallback([this](hOBJECT, tDWORD level, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::to_string(level) + " " + line);
    });
  }
  // The host outlives the lines: it unloads its modules after this.
  ~ModuleLoaderTest() override {
    // The callback uses mu_ and lines_, which are destroyed before the base class. It has to be
    // replaced here, because unloading a module still traces its reason 101.
    host_.SetTraceLevel(0);
    host_.TraceToStderr();
  }
  // Returns a copy made under the lock, so matchers never look at a vector that is being appended
  // to.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ModuleLoaderTest, LoadsServesAndUnloadsAValidModule) {
  // Declared outside the block because the host's destructor still adds a line to it.
  std::vector<std::string> seen;
  {
    Host host(HostOptions{ns_, 500});
    host.TraceToCallback([&](hOBJECT, tDWORD, const std::string& line) { seen.push_back(line); });
    std::string why;
    ASSERT_EQ(host.LoadModule(TEST_MODULE_VALID, &why), errOK) << why;
    EXPECT_TRUE(IsMapped(TEST_MODULE_VALID));

    // The interface it registered is served: its method runs module code.
    hOBJECT obj = nullptr;
    ASSERT_EQ(host.CreateObject(host.root(), kTestIid, &obj), errOK);
    ASSERT_EQ(host.CompleteObject(obj), errOK);
    // The cast must repeat the signature the module gave its method 0; nothing checks it.
    auto answer = reinterpret_cast<tERROR (*)(hOBJECT, tDWORD*)>(host.Method(obj, 0));
    ASSERT_NE(answer, nullptr);
    tDWORD value = 0;
    EXPECT_EQ(answer(obj, &value), errOK);
    EXPECT_EQ(value, 42u);
    // Marks the end of the block, so that reason 101 after it proves that the unload happens in
    // the host's destructor.
    seen.push_back("host ends");
  }
  EXPECT_THAT(seen, ElementsAre("test module: reason 100", "host ends", "test module: reason 101"));
  EXPECT_FALSE(IsMapped(TEST_MODULE_VALID)) << "the library is closed after reason 101";
}

TEST_F(ModuleLoaderTest, ALoadedLibraryServesOneHostAtATime) {
  ASSERT_EQ(host_.LoadModule(TEST_MODULE_VALID), errOK);
  std::string why;
  // The dynamic loader returns the same handle for a library that is already open, and the host
  // finds that handle in its set of attached libraries. Closing the second reference leaves the
  // first load working.
  EXPECT_EQ(host_.LoadModule(TEST_MODULE_VALID, &why), errNOT_SUPPORTED);
  EXPECT_THAT(why, HasSubstr("already loaded"));
  // The refused second load called nothing of the module.
  EXPECT_THAT(lines(),
              ElementsAre("500 test module: reason 100", HasSubstr("300 tavrin\tLoadModule: ")));
}

// A module found without a slash in its name is the file of that name in
// the working directory, not one on the loader's search path.
TEST_F(ModuleLoaderTest, ANameWithoutASlashIsAFileOfTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is restored before the results are
  // checked.
  const std::filesystem::path saved = std::filesystem::current_path();
  const std::filesystem::path module(TEST_MODULE_VALID);
  std::filesystem::current_path(module.parent_path());
  const tERROR r = host_.LoadModule(module.filename().string());
  // The dynamic loader would find this name by itself. The result is errNOT_FOUND because the
  // metadata is read first, from a path relative to the working directory.
  const tERROR elsewhere = host_.LoadModule("libc.so.6");  // on the search path only
  std::filesystem::current_path(saved);
  EXPECT_EQ(r, errOK);
  EXPECT_EQ(elsewhere, errNOT_FOUND);
}

TEST_F(ModuleLoaderTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
  char dir[] = "/tmp/tavrin-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/module.so";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string why;
  // An ordinary open for reading would wait here until someone opened the FIFO for writing.
  EXPECT_EQ(host_.LoadModule(path, &why), errMODULE_NOT_VALID);
  EXPECT_EQ(why, "not a regular file");
  std::filesystem::remove_all(dir);
}

// One load that must fail. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores; why is a part of the reason text, not all of it.
struct Refusal {
  const char* name;
  const char* path;
  tERROR code;
  const char* why;
  bool entry_called;  // reason 100 then 101 (a refused load)
};

// The rows stop at different stages: opening the file, its type, the section, the record's size,
// prefix and digest, the entry point, and the entry's own refusal. Only the last runs the entry,
// and its error code is passed on unchanged.
const Refusal kRefusals[] = {
    {"no_metadata", TEST_MODULE_NO_METADATA, errMODULE_NOT_VALID, "no tavrin_metadata section",
     false},
    {"bad_digest", TEST_MODULE_BAD_DIGEST, errMODULE_NOT_VALID, "digest does not match", false},
    {"bad_prefix", TEST_MODULE_BAD_PREFIX, errMODULE_NOT_VALID, "not a metadata record", false},
    {"short", TEST_MODULE_SHORT_METADATA, errMODULE_NOT_VALID, "16 bytes is too short", false},
    {"no_entry", TEST_MODULE_NO_ENTRY, errMODULE_NOT_VALID, "no entry point TavrinModuleEntry",
     false},
    {"fail_load", TEST_MODULE_FAIL_LOAD, errIMPORT_NOT_FOUND, "refused the load", true},
    {"missing", "/nonexistent/libnothing.so", errNOT_FOUND, "No such file", false},
    {"directory", "/", errMODULE_NOT_VALID, "not a regular file", false},
};

class ModuleRefusalTest : public ModuleLoaderTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ModuleRefusalTest, IsRefusedWithAReason) {
  const Refusal& c = GetParam();
  std::string why;
  EXPECT_EQ(host_.LoadModule(c.path, &why), c.code);
  EXPECT_THAT(why, HasSubstr(c.why));
  std::vector<std::string> expected;
  if (c.entry_called) {
    expected = {"500 test module: reason 100", "500 test module: reason 101"};
  }
  // The trace line carries the same text that the caller got in why. Comparing the whole list also
  // proves that nothing else was traced.
  expected.push_back("300 tavrin\tLoadModule: " + std::string(c.path) + ": " + why);
  EXPECT_EQ(lines(), expected);
  EXPECT_FALSE(IsMapped(c.path)) << "a refused module leaves no library behind";
  hOBJECT obj = nullptr;
  // Holds for fail_load too, whose entry did run: no interface of it stays registered.
  EXPECT_EQ(host_.CreateObject(host_.root(), kTestIid, &obj), errINTERFACE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ReadModuleMetadata only finds and copies the section; the digest is checked in LoadModule. That
// is why the module with the bad digest is read with errOK.
TEST(ModuleMetadata, ReadsTheSectionBytesUnchecked) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Host::ReadModuleMetadata(TEST_MODULE_VALID, &bytes), errOK);
  EXPECT_EQ(bytes, ReadBytes(TEST_METADATA_VALID_BIN));
  ASSERT_EQ(Host::ReadModuleMetadata(TEST_MODULE_BAD_DIGEST, &bytes), errOK);
  EXPECT_EQ(bytes, ReadBytes(TEST_METADATA_BAD_DIGEST_BIN));
}

// Copies of the valid module with one field of its ELF tables damaged.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> apply;
  const char* why;
};

// Points into the vector's own storage, so it is valid only until the vector is resized, and the
// file must hold at least a whole header.
Elf64_Ehdr* Header(std::vector<uint8_t>* f) { return reinterpret_cast<Elf64_Ehdr*>(f->data()); }

// Uses the offsets in the header as they are now, so a section must be looked up before the header
// fields it depends on are damaged.
Elf64_Shdr* Section(std::vector<uint8_t>* f, size_t i) {
  return reinterpret_cast<Elf64_Shdr*>(f->data() + Header(f)->e_shoff + i * Header(f)->e_shentsize);
}

// Index of the metadata section in an undamaged file.
size_t MetadataIndex(std::vector<uint8_t>* f) {
  // The name table is itself a section, and each sh_name is an offset into its bytes. The search
  // starts at 1 because entry 0 is reserved in ELF.
  const Elf64_Shdr* names = Section(f, Header(f)->e_shstrndx);
  for (size_t i = 1; i < Header(f)->e_shnum; ++i) {
    const char* name =
        reinterpret_cast<const char*>(f->data() + names->sh_offset + Section(f, i)->sh_name);
    if (std::strcmp(name, "tavrin_metadata") == 0) return i;
  }
  ADD_FAILURE() << "no metadata section in the test module";
  return 0;
}

// Each row trips one check of the section reader and names its message. Some sit just past a
// limit: a table starting 8 bytes before the end has no room for a 64-byte header, and a name
// index equal to e_shnum is the first invalid one. Others use huge values, which would wrap around
// if offset and size were simply added. A size of 1 << 40 is "too large" and not "outside the
// file" because the size limit is checked first.
const Damage kDamages[] = {
    {"empty", [](auto* f) { f->clear(); }, "too short"},
    {"not_elf", [](auto* f) { (*f)[1] = 'X'; }, "not an ELF file"},
    {"elf32", [](auto* f) { (*f)[EI_CLASS] = ELFCLASS32; }, "not a 64-bit little-endian"},
    {"big_endian", [](auto* f) { (*f)[EI_DATA] = ELFDATA2MSB; }, "not a 64-bit little-endian"},
    {"no_section_table", [](auto* f) { Header(f)->e_shoff = 0; }, "no section table"},
    {"table_past_end", [](auto* f) { Header(f)->e_shoff = f->size() - 8; },
     "section table outside the file"},
    {"table_offset_huge", [](auto* f) { Header(f)->e_shoff = ~0ull - 16; },
     "section table outside the file"},
    {"too_many_sections", [](auto* f) { Header(f)->e_shnum = 0xFF00; },
     "section table outside the file"},
    {"entry_size_small", [](auto* f) { Header(f)->e_shentsize = 8; }, "malformed section table"},
    {"names_index_out_of_range", [](auto* f) { Header(f)->e_shstrndx = Header(f)->e_shnum; },
     "no section name table"},
    {"names_past_end", [](auto* f) { Section(f, Header(f)->e_shstrndx)->sh_offset = f->size(); },
     "section name table outside the file"},
    {"names_size_huge", [](auto* f) { Section(f, Header(f)->e_shstrndx)->sh_size = ~0ull; },
     "section name table outside the file"},
    {"section_past_end", [](auto* f) { Section(f, MetadataIndex(f))->sh_offset = f->size() - 4; },
     "section outside the file"},
    {"section_huge", [](auto* f) { Section(f, MetadataIndex(f))->sh_size = 1ull << 40; },
     "is too large"},
    {"section_nobits", [](auto* f) { Section(f, MetadataIndex(f))->sh_type = SHT_NOBITS; },
     "has no bytes"},
    {"name_offset_past_names", [](auto* f) { Section(f, MetadataIndex(f))->sh_name = ~0u; },
     "no tavrin_metadata section"},
    {"two_sections",
     [](auto* f) {
       // Another section renamed to the metadata section's name.
       const size_t meta = MetadataIndex(f);
       // Takes section 1, or 2 if the metadata is section 1, so the renamed section is neither the
       // metadata itself nor the reserved entry 0.
       Section(f, meta == 1 ? 2 : 1)->sh_name = Section(f, meta)->sh_name;
     },
     "more than one"},
};

class ElfDamageTest : public ModuleLoaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ElfDamageTest, IsRefusedBeforeLoading) {
  char dir[] = "/tmp/tavrin-elf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/module.so";
  std::vector<uint8_t> file = ReadBytes(TEST_MODULE_VALID);
  // Stops here if the module could not be read, since the damage functions reach into the header
  // without checking the size.
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  GetParam().apply(&file);
  WriteBytes(path, file);

  std::vector<uint8_t> bytes;
  std::string why;
  EXPECT_EQ(Host::ReadModuleMetadata(path, &bytes, &why), errMODULE_NOT_VALID);
  EXPECT_THAT(why, HasSubstr(GetParam().why));
  EXPECT_EQ(host_.LoadModule(path), errMODULE_NOT_VALID);
  // Exactly one line, the refusal by LoadModule: the direct call to ReadModuleMetadata traces
  // nothing, and a module whose entry ran would have added its reason 100.
  EXPECT_THAT(lines(), ElementsAre(HasSubstr(GetParam().why))) << "nothing of it ran";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
