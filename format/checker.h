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
// ascending and each in the cluster its key belongs to. Returns an empty text for a
// sound image, else a description of the first problem found.
ProblemText VerifyImage(const void* image, uint64_t size);

}  // namespace velk

#endif  // VELK_FORMAT_CHECKER_H_
