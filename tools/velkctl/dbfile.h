// A database file read offline: without the module and without a shared
// region. The file's clusters are unpacked into a private image laid out as
// the module lays out its own (and unscrambled on the way), so that the
// image checker and the checksum see what Load would see.
#ifndef VELK_TOOLS_VELKCTL_DBFILE_H_
#define VELK_TOOLS_VELKCTL_DBFILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "format/header.h"

namespace velkctl {

// Anonymous private memory, untouched pages cost nothing: an image may be
// far larger than the records it holds.
class ImageMemory {
 public:
  ImageMemory() = default;
  ~ImageMemory();
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  bool Allocate(uint64_t size);
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

struct DatabaseFile {
  velk::DatabaseHeader header{};  // as stored
  uint64_t file_size = 0;
  uint64_t trailing = 0;  // bytes after the last cluster (Load ignores them)
  ImageMemory image;      // DatabaseSize bytes: the header and the unpacked clusters
  struct Ref {
    uint32_t cluster;
    uint32_t index;
  };
  std::vector<Ref> records;  // in file order

  const uint8_t* Record(const Ref& r) const;
};

// The first 80 bytes of a file when they begin with the signature.
bool ReadStoredHeader(const std::string& path, velk::DatabaseHeader* out);

// Reads `path`: signature, version, RecordIDSize, the header's geometry,
// the file no larger than DatabaseSize, every cluster's count within the
// capacity and every record inside the file. Returns "" or the first
// problem. After a problem, `out->records` holds the records read before
// it when the image could be made (out->image.data() is set).
// With `salvage`, a file larger than DatabaseSize is read, and a cluster
// whose count is impossible is given the count under which the clusters
// after it read soundly, when there is one: the records of every cluster
// that can be placed are read. The first problem is returned all the same.
std::string ReadDatabaseFile(const std::string& path, DatabaseFile* out, bool salvage = false);

// The header of `path` and its records, from the count words of its
// clusters alone (for info, without reading the records). False, and
// nothing to say, when that cannot tell: a scrambled file (its counts are
// scrambled with the records before them), one whose header, counts or
// length do not hold together; the caller then reads the file another way,
// which tells what is wrong.
bool CountStoredRecords(const std::string& path, velk::DatabaseHeader* header, uint64_t* records);

// What verify checks after the file was read: the image checker (record
// order and placement) and the checksum when FileFlags says the file
// carries one. "" or the problem; bytes after the last cluster, which Load
// ignores, are a warning (`warning`, "" without).
std::string CheckDatabaseFile(const DatabaseFile& f, std::string* warning);

// The file as `verify` judges it: ReadDatabaseFile, then CheckDatabaseFile.
// "" when sound.
std::string VerifyDatabaseFile(const std::string& path, std::string* warning = nullptr);

// What a user can do about a FILE that does not load or read (`path` is
// its absolute form), as one line, or "" when there is nothing to tell:
//   FILE: no such file; create it with: velkctl create FILE --data-size N
//   FILE is not a Velk Ledger database
// and, with `tell_problem` (when nothing has told it yet), what else keeps
// FILE from being read: "FILE: <the system's error>", "FILE: not a regular
// file" or "FILE: <the first problem verify finds>".
std::string FileHint(const std::string& file, const std::string& path, bool tell_problem);

// `word` as one word of a shell command line, quoted when it needs it.
std::string ShellWord(const std::string& word);

// The checksum of an unpacked file, computed as Save computes it.
std::string ComputeChecksum(const DatabaseFile& f, uint8_t digest[16]);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_DBFILE_H_
