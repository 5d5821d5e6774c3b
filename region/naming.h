// The name of a database's shared region, the identity it is made for, and
// its temporary path.
//
// A region is named after the file, not after the text that names it: the
// file's identity is its canonical path (platform::CanonicalFilePath), so
// that every process of the user that names one file, relatively, absolutely
// or through links, from any working directory and in any environment, finds
// one region, and two files of one relative name find two. The section name
// is "VELK%08X" of the XOR of the four little-endian words of the MD5 of
// that identity; szTempFile is the temporary directory, the section name and
// ".tmp". An empty FileName names no region: the path is then a unique
// temporary name whose file is deleted at once.
//
// Thirty-two bits of a digest collide for one pair of files in about four
// billion; and the host may lock the same file under another lock namespace.
// So the image also records what it was made for (RegionIdentity, in its
// bookkeeping bytes), and a region whose image records another file or
// another lock is never joined: the joiner is refused, with a trace. A name
// never moves to a second one: then a region would depend on which other
// databases happen to be open, and two processes could find two images.
#ifndef VELK_REGION_NAMING_H_
#define VELK_REGION_NAMING_H_

#include <cstddef>
#include <cstdint>

#include "format/header.h"
#include "platform/fs.h"
#include "store/bookkeeping.h"
#include "tavrin/abi.h"

namespace velk {

// What a region's image was made for: the MD5 of the file's canonical path
// (its NUL included) followed by the lock's identity as the host tells it
// ("" when the host tells none), and the first bytes of the MD5 of the
// lock's identity alone, which tell a joiner under another lock from one of
// another file.
struct RegionIdentity {
  uint8_t whole[kIdentitySize];
  uint8_t lock_tag[kLockTagSize];
  char path[platform::kMaxPathSize];  // the canonical path itself, for messages
};

// The shell pattern of every section name a region may have (for sweeps).
inline constexpr char kSectionNamePattern[] =
    "VELK[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]";

// Writes "VELK%08X" of the folded MD5 of the `length` bytes of `identity`
// into out (at least 13 bytes); false when the digest cannot be had.
bool SectionNameOf(const char* identity, size_t length, char* out, size_t out_size);

// Sweeps the temporary directory, then sets szTempFile and SectionName of the
// object from the file its FileName names, and, when `identity` is given,
// what a region of that name must record (the object's lock included). 0, or
// errGENERIC_FAILURE (traced) when the temporary directory, the unique
// path, the file's canonical path or a digest cannot be had.
tERROR GetMappedFileName(hOBJECT obj, RegionIdentity* identity = nullptr);

// Records `identity` in the image's bookkeeping (a header page with room
// for it).
void RecordIdentity(DatabaseHeader* h, const RegionIdentity& identity);

// What an image of a region records of its making, read from `head`, its
// first `size` bytes.
enum class IdentityMatch {
  kSame,       // the file and the lock given
  kNoRoom,     // its header page has no room for the record
  kOtherFile,  // another file (a section name shared by chance), or none
  kOtherLock,  // another lock (and maybe another file too)
};
IdentityMatch MatchIdentity(const void* head, uint64_t size, const RegionIdentity& identity);

// Deletes every "VELK*.tmp" entry of the temporary directory, tracing each
// delete at level 600. 0, also when there was nothing to delete;
// errGENERIC_FAILURE when the temporary directory is not available.
tERROR RemoveTempFiles(hOBJECT obj);

}  // namespace velk

#endif  // VELK_REGION_NAMING_H_
