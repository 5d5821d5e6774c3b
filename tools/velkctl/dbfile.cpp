/*
 * Unpacks a stored database file into a private image and judges it there. ReadDatabaseFile checks
 * the header, allocates the image and puts the records of each cluster in place; CheckDatabaseFile
 * then runs the image checker and the checksum over that image, and VerifyDatabaseFile chains the
 * two. Problems travel as returned strings, empty when there is nothing to tell. A DatabaseFile
 * serves one read, since its image can be allocated only once. ReadStoredHeader and
 * CountStoredRecords answer smaller questions without building an image.
 */
#include "dbfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/checker.h"
#include "format/checksum.h"
#include "format/layout.h"
#include "format/problem.h"
#include "format/stored_clusters.h"
#include "platform/descriptor.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

using velk::DatabaseHeader;
using velk::platform::Descriptor;

using velk::Problem;

// Loops because read may deliver less than was asked. End of file before `size` bytes is a failure
// like an error, but leaves errno unset; a size of 0 succeeds without reading.
bool ReadFully(int fd, void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = read(fd, p, std::min<size_t>(size, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the clusters after the one `reader` has just read, from `at` of
// `rest` on, read soundly: their counts within the capacity and their
// records inside the file, up to kLookahead clusters or the end (which must
// then be the file's end). Read from a copy: `rest` stays as it is.
bool RestReads(const DatabaseHeader& h, const std::vector<uint8_t>& rest, uint64_t at,
               velk::StoredClusterReader reader) {
  constexpr uint32_t kLookahead = 8;
  // Bounds the work of one trial whatever the file's length: with a ClusterSize of 4096, at most
  // 32768 bytes are copied. `at` must not exceed rest.size(), or the subtraction wraps.
  const uint64_t span = std::min<uint64_t>(rest.size() - at, uint64_t{kLookahead} * h.ClusterSize);
  std::vector<uint8_t> copy(rest.begin() + static_cast<ptrdiff_t>(at),
                            rest.begin() + static_cast<ptrdiff_t>(at + span));
  uint64_t pos = 0;
  for (uint32_t c = 0; !reader.done(); ++c) {
    if (c >= kLookahead) return true;
    velk::StoredCluster cluster;
    velk::StoredFault fault;
    if (!reader.Next(copy.data() + pos, copy.size() - pos, &cluster, &fault)) return false;
    pos += cluster.size;
  }
  // Reached only when the clusters run out within the lookahead. If the guessed cluster was the
  // last, `pos` is still 0 and the guess itself must use up the file: with 60 bytes of records
  // left and 20 bytes a record, only a count of 3 passes.
  return at + pos == rest.size();
}

// Copies the records of a cluster the reader restored into its place in
// the image, and notes them in file order.
void PlaceRecords(DatabaseHeader* image, const velk::StoredCluster& cluster, uint32_t stored,
                  DatabaseFile* out) {
  uint8_t* to = velk::ClusterAt(image, cluster.index);
  for (uint32_t j = 0; j < cluster.count; ++j) {
    // Records lie back to back in the file, `stored` bytes each, while RecordAt gives the place in
    // the image. The product is taken in 64 bits so that it cannot wrap.
    std::memcpy(velk::RecordAt(image, to, j), cluster.records + uint64_t{j} * stored, stored);
    out->records.push_back({cluster.index, j});
  }
}

}  // namespace

ImageMemory::~ImageMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

// Works once per object: a second call is refused, so the mapping the destructor releases is never
// lost. The pages start as zeros, and MAP_NORESERVE keeps a large, sparsely filled image from
// reserving swap for its full size.
bool ImageMemory::Allocate(uint64_t size) {
  if (data_ != nullptr || size == 0) return false;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

// Computes the address from the header copy inside the image, so the image must have been made and
// `r` should come from `records`.
const uint8_t* DatabaseFile::Record(const Ref& r) const {
  auto* h = reinterpret_cast<DatabaseHeader*>(image.data());
  return velk::RecordAt(h, velk::ClusterAt(h, r.cluster), r.index);
}

bool ReadStoredHeader(const std::string& path, velk::DatabaseHeader* out) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  // Checks the opened descriptor rather than the path, so the file tested is the file read. Beyond
  // the signature nothing is judged here, and `out` may be overwritten even when the result is
  // false.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ReadFully(fd.get(), out, sizeof *out) && std::memcmp(out->Signature, "VELK", 4) == 0;
}

// Hops from count word to count word, skipping the records between. The outputs are written only
// on success, and bytes after the last cluster do not matter.
bool CountStoredRecords(const std::string& path, velk::DatabaseHeader* header, uint64_t* records) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  DatabaseHeader h;
  if (size < sizeof h || !ReadFully(fd.get(), &h, sizeof h) ||
      velk::CheckFileHeader(h, nullptr) < 0 || h.RecordIDSize != velk::kRecordIDSize ||
      size > h.DatabaseSize || (h.FileFlags & tavrin::DBF_SCRAMBLE) != 0) {
    return false;
  }
  // Mapped, only the pages that hold a count word are read.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  const auto* data = static_cast<const uint8_t*>(map);
  // A record takes four bytes less in the file than RecordSize: with a RecordSize of 32, a cluster
  // of 3 records is its header plus 84 bytes.
  const uint64_t stored = h.RecordSize - 4;
  uint64_t at = sizeof h;
  uint64_t total = 0;
  bool sound = true;
  for (uint32_t c = 0; c < h.ClusterCount && sound; ++c) {
    if (size - at < velk::kClusterHeaderSize) {
      sound = false;
      break;
    }
    const uint32_t count = velk::Load32(data + at);
    at += velk::kClusterHeaderSize;
    // Dividing what is left, instead of multiplying the count, tells whether the records fit
    // before `at` moves. A failed test may push `at` past the end, but clears `sound`, so the loop
    // stops before `size - at` is taken again.
    if (count > h.RecordsPerCluster || (size - at) / stored < count) sound = false;
    at += count * stored;
    total += count;
  }
  munmap(map, size);
  if (!sound) return false;
  *header = h;
  *records = total;
  return true;
}

std::string ReadDatabaseFile(const std::string& path, DatabaseFile* out, bool salvage) {
  // Non-blocking: a FIFO in place of the file must not hang the open.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return std::string("cannot read: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  out->file_size = static_cast<uint64_t>(st.st_size);

  DatabaseHeader& h = out->header;
  if (out->file_size < sizeof h) {
    return Problem("shorter than a header: %llu bytes",
                   static_cast<unsigned long long>(out->file_size));
  }
  if (!ReadFully(fd.get(), &h, sizeof h)) return "cannot read the header";
  velk::ProblemText geometry;
  const tERROR checked = velk::CheckFileHeader(h, &geometry);
  if (checked == errBAD_SIGNATURE) return "bad signature";
  if (checked == errVERSION_NOT_SUPPORTED)
    return Problem("version 0x%08X not supported", h.Version);
  // Tested ahead of the general failure below, so that an unsupported RecordIDSize gets its own
  // message even when CheckFileHeader refused the header too.
  if (h.RecordIDSize != velk::kRecordIDSize) {
    return Problem("RecordIDSize %u not supported", h.RecordIDSize);
  }
  if (checked < 0) return geometry;
  std::string first;  // the first problem that salvage reads past
  if (out->file_size > h.DatabaseSize && salvage) {
    first = Problem("file of %llu bytes is larger than DatabaseSize %u",
                    static_cast<unsigned long long>(out->file_size), h.DatabaseSize);
  } else if (out->file_size > h.DatabaseSize) {
    return Problem("file of %llu bytes is larger than DatabaseSize %u",
                   static_cast<unsigned long long>(out->file_size), h.DatabaseSize);
  }

  // The rest of the file, then unpacked cluster by cluster into the image,
  // every read checked against what is left.
  std::vector<uint8_t> rest(out->file_size - sizeof h);
  if (!ReadFully(fd.get(), rest.data(), rest.size())) return "cannot read the clusters";
  if (!out->image.Allocate(h.DatabaseSize)) return "no memory for the image";
  // The header goes in first because ClusterAt and RecordAt work from the image's own header.
  std::memcpy(out->image.data(), &h, sizeof h);
  auto* image = reinterpret_cast<DatabaseHeader*>(out->image.data());

  const bool scrambled = (h.FileFlags & tavrin::DBF_SCRAMBLE) != 0;
  velk::StoredClusterReader reader(*image, scrambled, velk::Load32(h.CheckSum));
  const uint32_t stored = velk::StoredRecordSize(h.RecordSize);
  uint64_t at = 0;
  out->records.clear();
  while (!reader.done()) {
    // Taken before Next is called, so that the messages and the image use the number of the
    // cluster being read.
    const uint32_t c = reader.next();
    velk::StoredCluster cluster;
    velk::StoredFault fault;
    bool read = reader.Next(rest.data() + at, rest.size() - at, &cluster, &fault);
    if (!read && fault.kind == velk::StoredFault::kTooManyRecords) {
      std::string problem = Problem("cluster %u holds %u records, more than RecordsPerCluster %u",
                                    c, fault.count, h.RecordsPerCluster);
      if (!salvage) return problem;
      if (first.empty()) first = problem;
      // The count word is damaged: take the count after which the file
      // reads on soundly.
      for (uint32_t guess = 0; guess <= h.RecordsPerCluster && !read; ++guess) {
        if (at + velk::kClusterHeaderSize + uint64_t{guess} * stored > rest.size()) break;
        // Each guess works on a copy of the reader and of the cluster's bytes, so a wrong one
        // leaves both `reader` and `rest` as they were for the next.
        velk::StoredClusterReader trial = reader;
        std::vector<uint8_t> form(
            rest.begin() + static_cast<ptrdiff_t>(at),
            rest.begin() + static_cast<ptrdiff_t>(at + velk::kClusterHeaderSize + guess * stored));
        if (!trial.Next(form.data(), form.size(), &cluster, &fault, &guess)) continue;
        if (!RestReads(h, rest, at + cluster.size, trial)) continue;
        // Only the accepted guess is read with the real reader and the real bytes, which moves
        // `reader` on to the next cluster.
        read = reader.Next(rest.data() + at, cluster.size, &cluster, &fault, &guess);
      }
      // No count fitted, so the start of the next cluster is unknown and reading ends. `fault` may
      // by now describe a trial, hence the return of `first`.
      if (!read) return first;
    }
    if (!read && fault.kind == velk::StoredFault::kShortCount)
      return Problem("file ends before the record count of cluster %u", c);
    if (!read) {
      // The complete records before the cut are read all the same.
      velk::Store32(velk::ClusterAt(image, c), velk::Load32(rest.data() + at));
      PlaceRecords(image, cluster, stored, out);
      return first.empty() ? Problem("file ends inside record %u of cluster %u", fault.record, c)
                           : first;
    }
    // The count comes from the reader, not from the file's word, which under salvage may be the
    // damaged one.
    velk::Store32(velk::ClusterAt(image, c), cluster.count);
    PlaceRecords(image, cluster, stored, out);
    at += cluster.size;
  }
  out->trailing = rest.size() - at;
  return first;
}

std::string ComputeChecksum(const DatabaseFile& f, uint8_t digest[16]) {
  // The image holds every record read, as Load would have placed it.
  switch (velk::ComputeChecksum(reinterpret_cast<const DatabaseHeader*>(f.image.data()), digest)) {
    case velk::ChecksumStep::kNone:
      return "";
    case velk::ChecksumStep::kInit:
      return "MD5 Init failed";
    case velk::ChecksumStep::kUpdate:
      return "MD5 Update failed";
    case velk::ChecksumStep::kFinalize:
      break;
  }
  return "MD5 Finalize failed";
}

std::string ShellWord(const std::string& word) {
  static const char kPlain[] = "+,-./:=@_%";
  bool plain = !word.empty();
  for (char c : word) {
    // The cast is needed because isalnum is undefined for negative char values, such as bytes of
    // UTF-8 text.
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(kPlain, c));
  }
  // A leading '-' would be read as an option.
  std::string w = !word.empty() && word[0] == '-' ? "./" + word : word;
  if (plain) return w;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string FileHint(const std::string& file, const std::string& path, bool tell_problem) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Kept at once, since the lstat and stat calls below may overwrite errno.
    const int e = errno;
    const size_t slash = path.rfind('/');
    // Keeps the slash, so that "/b.velk" gives "/" and not an empty name.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat dir_st;
    // Not for a dangling link: create would not replace it.
    if (e == ENOENT && lstat(path.c_str(), &dir_st) != 0 && stat(dir.c_str(), &dir_st) == 0 &&
        S_ISDIR(dir_st.st_mode)) {
      return file + ": no such file; create it with: velkctl create " + ShellWord(file) +
             " --data-size N";
    }
    return tell_problem ? file + ": " + std::strerror(e) : "";
  }
  if (!S_ISREG(st.st_mode)) return tell_problem ? file + ": not a regular file" : "";
  char signature[4] = {};
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return tell_problem ? file + ": " + std::strerror(errno) : "";
  // A file shorter than four bytes ends up here too. This is told even without `tell_problem`.
  if (!ReadFully(fd.get(), signature, sizeof signature) || std::memcmp(signature, "VELK", 4) != 0) {
    return file + " is not a Velk Ledger database";
  }
  if (!tell_problem) return "";
  const std::string problem = VerifyDatabaseFile(path);
  return problem.empty() ? "" : file + ": " + problem;
}

// The image checker comes first and its problem ends the check. The warning is independent of the
// checksum: it stays set when a mismatch is returned.
std::string CheckDatabaseFile(const DatabaseFile& f, std::string* warning) {
  if (warning != nullptr) warning->clear();
  if (velk::ProblemText problem; velk::VerifyImage(f.image.data(), f.image.size(), &problem) < 0) {
    return problem;
  }
  if (f.trailing != 0 && warning != nullptr) {
    *warning = Problem("%llu bytes after the last cluster (Load ignores them)",
                       static_cast<unsigned long long>(f.trailing));
  }
  if ((f.header.FileFlags & tavrin::DBF_CHECKSUM) == 0) return "";
  uint8_t digest[16];
  if (std::string problem = ComputeChecksum(f, digest); !problem.empty()) return problem;
  if (std::memcmp(digest, f.header.CheckSum, sizeof digest) != 0) {
    std::string text = "checksum mismatch: file has ";
    char byte[3];
    for (uint8_t b : f.header.CheckSum) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      text += byte;
    }
    text += ", content gives ";
    for (uint8_t b : digest) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      text += byte;
    }
    return text;
  }
  return "";
}

// When reading fails, that problem is returned and `warning` is left untouched.
std::string VerifyDatabaseFile(const std::string& path, std::string* warning) {
  DatabaseFile f;
  if (std::string problem = ReadDatabaseFile(path, &f); !problem.empty()) return problem;
  return CheckDatabaseFile(f, warning);
}

}  // namespace velkctl
