// The shared region that holds a database image, and an object's view of it.
//
// Every object of every process whose FileName names the same file (under
// one lock) works on one region: the first creates it, the others join it
// (a region whose image records another file or lock is refused, traced,
// and left as it is: region/naming.h), and the image's Clients counts the
// live objects attached (region/holders.h: a table of holder slots that the
// kernel frees when their holder is gone). The region lives while a live
// object holds it: a region nobody holds, or whose maker of a half-built
// image is gone, is replaced rather than joined, and is removed by the next
// create or attach of any region of the user. None of these routines takes
// a lock: callers hold the database mutex around them, which makes Clients
// and the name's lifetime safe.
#ifndef VELK_REGION_MAPPING_H_
#define VELK_REGION_MAPPING_H_

#include <cstdint>

#include "store/database.h"
#include "tavrin/abi.h"

namespace velk {

// Whether a new image is whole once its header is in, or is still to be
// filled: then it carries the load mark until MarkImageWhole, and its
// clusters are written with FillImage.
enum class ImageMode { kWhole, kToBeFilled };

// Leaves any region the object holds, then makes the region of its
// FileName from `header` (a new image: the header, Clients 1, zeros), or
// joins the live region of that name (its image unchanged but the object
// counted in Clients). On success the object has a view of
// header->DatabaseSize bytes and the comparator chosen. errGENERIC_FAILURE
// (traced) otherwise. The user's dead regions are not swept: callers try
// OpenMappedFile first, which does.
tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* header,
                        ImageMode mode = ImageMode::kWhole);

// Writes `size` bytes at `offset` of the object's image, within its view,
// through the region rather than the view: how the maker of an image of
// ImageMode::kToBeFilled puts in its clusters, every byte of each (their
// pages are committed by these writes, not before). Other views see the
// bytes at once. errGENERIC_FAILURE (traced) when the region cannot take
// them (no room left for its pages).
tERROR FillImage(hOBJECT obj, uint32_t offset, const void* bytes, uint32_t size);

// Clears the load mark of the image the object made: it is whole now.
void MarkImageWhole(hOBJECT obj);

// Counts the holders that died out of the object's image and sets Clients
// to the live ones. For every locker told that the lock's last holder died.
// Always 0.
tERROR ReapDeadHolders(hOBJECT obj);

// Leaves any region the object holds, removes the user's regions whose
// holders all died, then joins the existing region of its FileName (or a
// file at szTempFile), with a view of the image's DatabaseSize.
// errGENERIC_FAILURE when there is nothing to join.
tERROR OpenMappedFile(hOBJECT obj);

// Replaces the object's view by one of `new_size` bytes of the same region.
// On failure to map or commit the object keeps its old view; if the new
// image cannot be used (its RecordID size) the object leaves the region.
tERROR RemapViewOfFile(hOBJECT obj, uint32_t new_size);

// Detaches the object from its region, if any, counting it out of Clients;
// removes the region's name when no live holder is left; and sweeps the
// temporary directory. Always 0.
tERROR CloseMappedFile(hOBJECT obj);

// The object's image was attached by the process this one was forked from:
// this process holds none of it, and its view shows zeros (platform/
// section.h). Such an object is refused until InitNew or Load attaches it
// anew; closing it leaves the parent's image and count as they are.
bool ImageInherited(hOBJECT obj);

// Without the database mutex: drops the object's view and handles, leaving
// the image, its holder table and the region's name as they are.
void LeaveMappedFile(hOBJECT obj);

}  // namespace velk

#endif  // VELK_REGION_MAPPING_H_
