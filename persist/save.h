// Save: write the shared image to a database file.
#ifndef VELK_PERSIST_SAVE_H_
#define VELK_PERSIST_SAVE_H_

#include <atomic>
#include <cstdint>

#include "format/checksum.h"
#include "format/header.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tavrin/abi.h"

namespace velk {

// The file's cluster data in private memory, as Save packs it from the
// image while a helper thread hashes it, and scrambles it while another
// writes what is scrambled: the helpers use only what is here (and the
// writer the descriptor).
struct SaveStaging {
  DatabaseHeader header = {};  // as it is hashed
  const uint8_t* bytes = nullptr;
  platform::Progress packed;  // the clusters packed so far, twice, plus one at the end
  ChecksumStream stream;
  int fd = -1;
  // The bytes scrambled so far, stored once they are (release), so that the
  // writer may take them at once, before the count says so.
  std::atomic<uint32_t> ready{0};
  platform::Progress scrambled;  // raised with `ready`; odd once all is scrambled
  bool write_failed = false;
  uint32_t written = 0;
  uint32_t write_error = 0;
};

// What a Save holds that FinishSave releases on every way out.
struct SaveState {
  int fd = -1;
  bool replacement_exists = false;
  char tmp_path[4096 + 16] = {};
  char final_path[4096] = {};
  void* buffer = nullptr;
  platform::Preallocation* preallocation = nullptr;  // the file's space, being reserved
  void* staged = nullptr;                            // the packed cluster data
  platform::Helper* hasher = nullptr;
  platform::Helper* writer = nullptr;
  SaveStaging staging;
};

// Compacts the image when DBF_COMPACT_ON_SAVE is set, resets every
// HitCount, stores Flags in FileFlags and the checksum (DBF_CHECKSUM) in
// CheckSum, and writes the image in the file format (scrambled with
// DBF_SCRAMBLE). The new file is written beside `path` and renamed over it
// only when complete, so a failed Save leaves the previous file whole.
// `path` is not remembered. `start` on success; errOUT_OF_MEMORY;
// errGENERIC_FAILURE. Runs in the method frame (30 s).
tERROR SaveBody(hOBJECT obj, const char* path, tERROR start, SaveState* state);

// After SaveBody, also after a fault in it: waits for the space reservation
// and the helpers, frees the buffers, closes the replacement and removes it unless it was
// committed.
void FinishSave(hOBJECT obj, SaveState* state);

}  // namespace velk

#endif  // VELK_PERSIST_SAVE_H_
