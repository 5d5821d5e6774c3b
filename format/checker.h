// The image checker: walks an image and names the first broken invariant.
#ifndef VELK_FORMAT_CHECKER_H_
#define VELK_FORMAT_CHECKER_H_

#include <cstdint>

#include "format/problem.h"

namespace velk {

struct DatabaseHeader;

// Checks the `size` bytes of an image: a consistent header (signature,
// version, record and cluster geometry, DatabaseSize within `size`), every
// RecordsInCluster within the capacity, the records of every cluster strictly
// ascending and each in the cluster its key belongs to. errOK for a sound
// image; else, with the first problem found in *problem (which may be null),
// CheckFileHeader's code for a bad signature or version and
// errGENERIC_FAILURE for anything else.
tERROR VerifyImage(const void* image, uint64_t size, ProblemText* problem);

}  // namespace velk

#endif  // VELK_FORMAT_CHECKER_H_
