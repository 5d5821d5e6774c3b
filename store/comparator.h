// The RecordID functions an object uses on its image, chosen for the image's
// RecordIDSize.
#ifndef VELK_STORE_COMPARATOR_H_
#define VELK_STORE_COMPARATOR_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

// The cluster of a RecordID in the object's image (ClusterIndexOf).
// Without an image: traced, and errNOT_INITIALIZED as a u32. An index with
// an error code in its range, not a tERROR: the object's cluster-index
// function (pfnGetIndex) has this form, and every caller tests for an image
// first, so the code is never used as an index.
uint32_t GetIndex8(hOBJECT obj, const void* record_id);

// Chooses the comparator and the cluster-index function for the image's
// RecordIDSize, and keeps the image's record geometry for the attachment
// when it has none yet (a remap keeps the first): 1 when chosen, 0 when the
// size is not served (or reading the header faulted), errNOT_INITIALIZED
// without an image. Its 1 and 0 are this routine's fixed result, kept as
// they are rather than made tERROR codes: callers test for 0 and give up
// the image then.
tERROR AssignRecordCompareFunc(hOBJECT obj);

}  // namespace velk

#endif  // VELK_STORE_COMPARATOR_H_
