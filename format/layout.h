// The geometry of an image: a fresh header, the rules a header must keep,
// RecordID order and the cluster a key belongs in.
#ifndef VELK_FORMAT_LAYOUT_H_
#define VELK_FORMAT_LAYOUT_H_

#include <cstdint>

#include "format/header.h"
#include "format/problem.h"

namespace velk {

// Fills a header for a new, empty image: clusters of one page, as many as
// the largest power of two not above requested_size / page_size (at least
// one), Clients 1. Returns false, and leaves *out alone, when the record size
// passes 32 bits (it would wrap, to 0 or to a size too small for its data)
// or the page size is 0: no geometry can be computed from them.
bool MakeFreshHeader(DatabaseHeader* out, uint32_t page_size, uint32_t database_type,
                     uint32_t record_id_size, uint32_t record_data_size, uint32_t requested_size);

// -1, 0 or 1 as the first RecordID is below, equal to or above the second,
// both read as unsigned 64-bit numbers, high word first.
int CompareRecordID8(const void* a, const void* b);

// The cluster of a key under the header's geometry: the top ClusterBits bits
// of its high word.
inline uint32_t ClusterIndexOf(const DatabaseHeader* h, uint64_t key) {
  const auto high = static_cast<uint32_t>(key >> 32);
  return (high & h->ClusterMask) >> ((32 - h->ClusterBits) % 32);
}

// Checks that the fields of a header agree with each other as the layout
// computes them: record size without overflow, the capacity of a cluster,
// the cluster count, mask and offset, and a DatabaseSize that covers the
// clusters in whole clusters (it may cover more: ClearDatabase keeps it).
// Signature, version and RecordIDSize are not looked at. errOK when sound,
// else errGENERIC_FAILURE with the first disagreement in *problem (which may
// be null).
tERROR VerifyHeaderGeometry(const DatabaseHeader& h, ProblemText* problem);

// Checks a file's header before anything of it shapes an image, first found
// first, with what is wrong in *problem (which may be null): the signature
// (errBAD_SIGNATURE), the version (errVERSION_NOT_SUPPORTED), then the
// geometry (errGENERIC_FAILURE, VerifyHeaderGeometry's text). The codes are
// what Load returns for such a file. errOK when sound.
tERROR CheckFileHeader(const DatabaseHeader& h, ProblemText* problem);

}  // namespace velk

#endif  // VELK_FORMAT_LAYOUT_H_
