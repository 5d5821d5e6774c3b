// The shared region that holds a database image, and an object's view of it.
//
// Every object of every process whose FileName gives the same section name
// works on one region: the first creates it, the others join it, and the
// image's Clients counts the objects attached. The region lives while an
// object holds it. None of these routines takes a lock: callers hold the
// database mutex around them, which makes Clients and the name's lifetime
// safe.
#ifndef VELK_REGION_MAPPING_H_
#define VELK_REGION_MAPPING_H_

#include <cstdint>

#include "store/database.h"
#include "tavrin/abi.h"

namespace velk {

// Leaves any region the object holds, then makes the region of its
// FileName from `header` (a new image: the header, Clients 1, zeros), or
// joins the region of that name (its image unchanged but Clients + 1). On
// success the object has a view of header->DatabaseSize bytes and the
// comparator chosen. errGENERIC_FAILURE (traced) otherwise.
tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* header);

// Leaves any region the object holds, then joins the existing region of
// its FileName (or a file at szTempFile), with a view of the image's
// DatabaseSize. errGENERIC_FAILURE when there is nothing to join.
tERROR OpenMappedFile(hOBJECT obj);

// Replaces the object's view by one of `new_size` bytes of the same region.
// On failure to map or commit the object keeps its old view; if the new
// image cannot be used (its RecordID size) the object leaves the region.
tERROR RemapViewOfFile(hOBJECT obj, uint32_t new_size);

// Detaches the object from its region, if any, counting it out of Clients,
// and sweeps the temporary directory. Always 0.
tERROR CloseMappedFile(hOBJECT obj);

}  // namespace velk

#endif  // VELK_REGION_MAPPING_H_
