// Modules loaded from shared objects.
//
// Before a file is given to the dynamic loader, its metadata section is read
// from the ELF section table and its digest checked: a file that is not a
// module of this host never gets to run a constructor. The file is read
// through one descriptor with every offset and size checked against the
// file's size, so that a damaged or hostile file can make the host read
// nothing outside it.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "host_impl.h"
#include "md5.h"
#include "platform/descriptor.h"

namespace tavrin {
namespace {

using velk::platform::Descriptor;

static_assert(std::endian::native == std::endian::little, "ELF files are read in place");

// "Tavrin\0metadata\0": the record's first 16 bytes.
constexpr char kMetadataPrefix[16] = {'T', 'a', 'v', 'r', 'i', 'n', '\0', 'm',
                                      'e', 't', 'a', 'd', 'a', 't', 'a',  '\0'};
constexpr size_t kMinMetadataSize = 32;  // the prefix and the digest
// A record describes a plug-in and its interfaces in a few hundred bytes;
// anything far larger is not one.
constexpr uint64_t kMaxMetadataSize = 64 * 1024;

// The file opened for reading, with its size; only regular files qualify.
class ElfFile {
 public:
  explicit ElfFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Reads [offset, offset + length) when it lies inside the file.
  bool Read(uint64_t offset, uint64_t length, void* out) const {
    if (!Holds(offset, length)) return false;
    auto* p = static_cast<char*>(out);
    while (length > 0) {
      const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

tERROR Refuse(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return errMODULE_NOT_VALID;
}

// Finds the metadata section in the section table and reads its bytes.
tERROR ReadMetadataSection(const ElfFile& file, std::vector<uint8_t>* out, std::string* why) {
  Elf64_Ehdr eh;
  if (!file.Read(0, sizeof eh, &eh)) return Refuse(why, "not an ELF file (too short)");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return Refuse(why, "not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return Refuse(why, "not a 64-bit little-endian ELF file");
  }
  if (eh.e_shoff == 0) return Refuse(why, "no section table");
  if (eh.e_shentsize < sizeof(Elf64_Shdr)) return Refuse(why, "malformed section table");

  auto read_header = [&](uint64_t index, Elf64_Shdr* sh) {
    return file.Read(eh.e_shoff + index * eh.e_shentsize, sizeof *sh, sh);
  };
  // Section 0 holds the count and the string table's index when they do
  // not fit into the file header.
  Elf64_Shdr first;
  if (eh.e_shoff > file.size() || !read_header(0, &first)) {
    return Refuse(why, "section table outside the file");
  }
  const uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  if (count > (file.size() - eh.e_shoff) / eh.e_shentsize) {
    return Refuse(why, "section table outside the file");
  }
  const uint64_t names_index = eh.e_shstrndx == SHN_XINDEX ? first.sh_link : eh.e_shstrndx;
  if (names_index == SHN_UNDEF || names_index >= count) {
    return Refuse(why, "no section name table");
  }
  Elf64_Shdr names_sh;
  if (!read_header(names_index, &names_sh)) return Refuse(why, "section table outside the file");
  if (names_sh.sh_type == SHT_NOBITS) return Refuse(why, "no section name table");
  if (!file.Holds(names_sh.sh_offset, names_sh.sh_size)) {
    return Refuse(why, "section name table outside the file");
  }
  std::vector<char> names(names_sh.sh_size);
  if (!file.Read(names_sh.sh_offset, names_sh.sh_size, names.data())) {
    return Refuse(why, "section name table cannot be read");
  }

  const size_t wanted = sizeof(TV_METADATA_SECTION);  // with its NUL
  bool found = false;
  Elf64_Shdr meta{};
  for (uint64_t i = 1; i < count; ++i) {
    Elf64_Shdr sh;
    if (!read_header(i, &sh)) return Refuse(why, "section table outside the file");
    if (sh.sh_name >= names.size() || names.size() - sh.sh_name < wanted ||
        std::memcmp(names.data() + sh.sh_name, TV_METADATA_SECTION, wanted) != 0) {
      continue;
    }
    if (found) return Refuse(why, "more than one " TV_METADATA_SECTION " section");
    found = true;
    meta = sh;
  }
  if (!found) return Refuse(why, "no " TV_METADATA_SECTION " section");
  if (meta.sh_type == SHT_NOBITS) return Refuse(why, TV_METADATA_SECTION " section has no bytes");
  if (meta.sh_size > kMaxMetadataSize) {
    return Refuse(why, TV_METADATA_SECTION " section of " + std::to_string(meta.sh_size) +
                           " bytes is too large");
  }
  if (!file.Holds(meta.sh_offset, meta.sh_size)) {
    return Refuse(why, TV_METADATA_SECTION " section outside the file");
  }
  std::vector<uint8_t> bytes(meta.sh_size);
  if (!file.Read(meta.sh_offset, meta.sh_size, bytes.data())) {
    return Refuse(why, TV_METADATA_SECTION " section cannot be read");
  }
  *out = std::move(bytes);
  return errOK;
}

tERROR CheckMetadata(const std::vector<uint8_t>& bytes, std::string* why) {
  if (bytes.size() < kMinMetadataSize) {
    return Refuse(why, TV_METADATA_SECTION " section of " + std::to_string(bytes.size()) +
                           " bytes is too short");
  }
  if (std::memcmp(bytes.data(), kMetadataPrefix, sizeof kMetadataPrefix) != 0) {
    return Refuse(why, TV_METADATA_SECTION " section is not a metadata record");
  }
  const size_t covered = bytes.size() - 16;
  const Md5::Digest digest = Md5::Of(bytes.data(), covered);
  if (std::memcmp(digest.data(), bytes.data() + covered, digest.size()) != 0) {
    return Refuse(why, "metadata digest does not match");
  }
  return errOK;
}

// Libraries attached to a host of this process. A module keeps one root
// object for all its life, so it may serve one host at a time.
std::mutex g_libraries_mu;
std::set<void*> g_libraries;

}  // namespace

void CloseModuleLibrary(void* library) {
  if (library == nullptr) return;
  {
    std::lock_guard lock(g_libraries_mu);
    g_libraries.erase(library);
  }
  dlclose(library);
}

tERROR Host::ReadModuleMetadata(const std::string& path, std::vector<uint8_t>* out,
                                std::string* error) {
  if (out == nullptr) return errPARAMETER_INVALID;
  return Guarded([&]() -> tERROR {
    // Non-blocking: a FIFO in place of a module must not hang the open.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      const int e = errno;
      if (error != nullptr) *error = std::strerror(e);
      return ErrorFromErrno(e);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      const int e = errno;
      if (error != nullptr) *error = std::strerror(e);
      return ErrorFromErrno(e);
    }
    if (!S_ISREG(st.st_mode)) return Refuse(error, "not a regular file");
    return ReadMetadataSection(ElfFile(fd.get(), static_cast<uint64_t>(st.st_size)), out, error);
  });
}

tERROR Host::LoadModule(const std::string& path, std::string* error) {
  std::string why;
  const tERROR result = Guarded([&]() -> tERROR {
    std::vector<uint8_t> metadata;
    tERROR r = ReadModuleMetadata(path, &metadata, &why);
    if (r < 0) return r;
    r = CheckMetadata(metadata, &why);
    if (r < 0) return r;

    // A name without a slash would send the loader along its search path,
    // to a file other than the one just checked.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    std::unique_ptr<void, void (*)(void*)> library(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL),
                                                   [](void* h) { dlclose(h); });
    if (!library) {
      const char* text = dlerror();
      why = text != nullptr ? text : "cannot be loaded";
      return errMODULE_NOT_VALID;
    }
    auto entry = reinterpret_cast<tvModuleEntryFn>(dlsym(library.get(), TV_MODULE_ENTRY_NAME));
    if (entry == nullptr) {
      why = "no entry point " TV_MODULE_ENTRY_NAME;
      return errMODULE_NOT_VALID;
    }
    {
      std::lock_guard lock(g_libraries_mu);
      if (!g_libraries.insert(library.get()).second) {
        why = "already loaded by a host of this process";
        return errNOT_SUPPORTED;
      }
    }
    // From here the host's module list owns the library: a failed load has
    // already been unloaded and closed by Attach.
    void* handle = library.release();
    try {
      r = impl_->Attach(Module{entry, handle, path});
    } catch (...) {
      // Only keeping the module in the list can throw, before its entry ran.
      CloseModuleLibrary(handle);
      throw;
    }
    if (r < 0) why = "its entry point refused the load with " + ErrorText(r);
    return r;
  });
  if (result < 0) {
    if (why.empty()) why = ErrorText(result);
    Trace(root(), kTraceError, "tavrin\tLoadModule: %s: %s", path.c_str(), why.c_str());
    if (error != nullptr) *error = why;
  }
  return result;
}

}  // namespace tavrin
