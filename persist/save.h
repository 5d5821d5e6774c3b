// Save: write the shared image to a database file.
#ifndef VELK_PERSIST_SAVE_H_
#define VELK_PERSIST_SAVE_H_

#include "tavrin/abi.h"

namespace velk {

// Under the database mutex (30 s): follows the image's growth, compacts it
// when DBF_COMPACT_ON_SAVE is set, resets every HitCount, stores Flags in
// FileFlags and the checksum (DBF_CHECKSUM) in CheckSum, and writes the
// image in the file format (scrambled with DBF_SCRAMBLE). The new file is
// written beside `path` and renamed over it only when complete, so a failed
// Save leaves the previous file whole. `path` is not remembered. The lock's
// (or the remap's) non-negative result; errNOT_INITIALIZED; errOUT_OF_MEMORY;
// the remap's failure; errGENERIC_FAILURE.
tERROR Save(hOBJECT obj, const char* path);

}  // namespace velk

#endif  // VELK_PERSIST_SAVE_H_
