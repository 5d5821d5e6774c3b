// Growth of an image: doubling its clusters.
#ifndef VELK_STORE_SPLIT_H_
#define VELK_STORE_SPLIT_H_

#include "tavrin/abi.h"

namespace velk {

// Doubles the clusters of the object's image: one more key bit, every
// cluster i split into 2i (next bit 0) and 2i + 1 (next bit 1), the view
// remapped to the grown size. 0 after a split; errDATABASE_FULL (not
// traced, nothing changed) when the grown cluster area would pass this
// object's MaxDatabaseSize; the remap's failure (image unchanged);
// errNOT_INITIALIZED; errGENERIC_FAILURE after a fault or for a damaged
// cluster. Runs under the caller's database lock.
tERROR ExpandDatabase(hOBJECT obj);

}  // namespace velk

#endif  // VELK_STORE_SPLIT_H_
