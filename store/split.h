// Growth of an image: doubling its clusters.
#ifndef VELK_STORE_SPLIT_H_
#define VELK_STORE_SPLIT_H_

#include "store/view_control.h"
#include "tavrin/abi.h"

namespace velk {

// Doubles the clusters of the object's image: one more key bit, every
// cluster i split into 2i (next bit 0) and 2i + 1 (next bit 1), the view
// remapped to the grown size through `view`. 0 after a split; errDATABASE_FULL (not
// traced, nothing changed) when the grown cluster area would pass this
// object's MaxDatabaseSize; the remap's failure (image unchanged), also when
// the grown image would not fit the region; errNOT_INITIALIZED;
// errGENERIC_FAILURE for a damaged cluster, and after a fault inside it
// (traced "ExpandDatabase: exception handled", a split it cut short
// finished from the journal). Runs in the method frame of the caller.
tERROR ExpandDatabase(hOBJECT obj, const ViewControl& view);

}  // namespace velk

#endif  // VELK_STORE_SPLIT_H_
