// Save: write the shared image to a database file.
#ifndef VELK_PERSIST_SAVE_H_
#define VELK_PERSIST_SAVE_H_

#include <cstdint>

#include "format/header.h"
#include "tavrin/abi.h"

namespace velk {

// What a Save holds that FinishSave releases on every way out.
struct SaveState {
  int fd = -1;
  bool replacement_exists = false;
  char tmp_path[4096 + 16] = {};
  char final_path[4096] = {};
  void* buffer = nullptr;  // the packed clusters on their way to the file
};

// Compacts the image when DBF_COMPACT_ON_SAVE is set, resets every
// HitCount, stores Flags in FileFlags and the checksum (DBF_CHECKSUM) in
// CheckSum, and writes the image in the file format (scrambled with
// DBF_SCRAMBLE). The new file is written beside `path` and renamed over it
// only when complete, so a failed Save leaves the previous file whole.
// `path` is not remembered. `start` on success; errOUT_OF_MEMORY;
// errGENERIC_FAILURE. Runs in the method frame (30 s).
tERROR SaveBody(hOBJECT obj, const char* path, tERROR start, SaveState* state);

// After SaveBody, also after a fault in it: frees the buffer, closes the
// replacement and removes it unless it was committed.
void FinishSave(hOBJECT obj, SaveState* state);

}  // namespace velk

#endif  // VELK_PERSIST_SAVE_H_
