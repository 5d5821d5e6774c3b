// The CheckSum of a database: MD5 of the header page as stored (the header
// with CheckSum and Clients as zero, then zeros up to ClustersOffset) and of
// every record's stored bytes (RecordSize - 4, without HitCount) in cluster
// order.
#ifndef VELK_FORMAT_CHECKSUM_H_
#define VELK_FORMAT_CHECKSUM_H_

#include <cstdint>

#include "format/header.h"
#include "hash/md5.h"

namespace velk {

// What went wrong while hashing, for the callers' messages.
enum class ChecksumStep { kNone, kInit, kUpdate, kFinalize };

// Computes the digest of the image at `image` into `digest` (16 bytes),
// reading its header and clusters and changing nothing. The header page's
// bytes after the header are hashed as zeros whatever the image holds there;
// a cluster's count is taken up to RecordsPerCluster. Returns the step that
// failed.
ChecksumStep ComputeChecksum(const DatabaseHeader* image, uint8_t* digest);

// The same digest fed piece by piece, for a caller that has the records'
// stored bytes back to back (as a file holds them): Begin hashes the header
// page of `header`, Add the next `size` bytes of stored records, Finish
// writes the digest. A failed step is kept and returned by Finish.
struct ChecksumStream {
  alignas(16) uint8_t context[kMd5ContextBuffer];
  ChecksumStep failed = ChecksumStep::kNone;
};
void BeginChecksum(ChecksumStream* stream, const DatabaseHeader& header);
void AddStoredRecords(ChecksumStream* stream, const uint8_t* bytes, uint32_t size);
ChecksumStep FinishChecksum(ChecksumStream* stream, uint8_t* digest);

}  // namespace velk

#endif  // VELK_FORMAT_CHECKSUM_H_
