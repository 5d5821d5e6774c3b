// Load: bring a database file into the shared image.
#ifndef VELK_PERSIST_LOAD_H_
#define VELK_PERSIST_LOAD_H_

#include "tavrin/abi.h"

namespace velk {

// Under the database mutex (30 s): takes `path` as the object's FileName,
// leaves the object's current image, and joins the image another object
// holds for that name without reading the file; otherwise reads the file
// into a new image, removing the scrambling and verifying the checksum when
// its FileFlags say so. A file that disagrees with itself anywhere is refused
// before a record of it reaches the image. 0; errBAD_SIGNATURE;
// errVERSION_NOT_SUPPORTED; the lock's failure; errGENERIC_FAILURE.
tERROR Load(hOBJECT obj, const char* path);

}  // namespace velk

#endif  // VELK_PERSIST_LOAD_H_
