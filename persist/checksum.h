// The CheckSum of a database file: MD5 of the header page as stored (with
// CheckSum and Clients taken as zero) and of every record's stored bytes
// (RecordSize - 4, without HitCount) in cluster order.
#ifndef VELK_PERSIST_CHECKSUM_H_
#define VELK_PERSIST_CHECKSUM_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

// What went wrong while hashing, for the callers' traces.
enum class ChecksumStep { kNone, kInit, kUpdate, kFinalize };

// Computes the digest of the object's image into `digest` (16 bytes). The
// header's CheckSum must already be zero; Clients is hashed as 0 (from a
// copy of the header: the image is not changed). With `trace_records`, the level-600
// "checking" lines of Load are written. Returns the step that failed.
ChecksumStep ComputeChecksum(hOBJECT obj, uint8_t* digest, bool trace_records);

}  // namespace velk

#endif  // VELK_PERSIST_CHECKSUM_H_
