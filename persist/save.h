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
// image while a helper thread hashes it; once the digest is known, the
// helper scrambles it in place while Save writes what is scrambled, and at
// last commits the file. The helper uses only what is here, and the
// descriptor and paths named here.
struct SaveStaging {
  DatabaseHeader header = {};  // as it is hashed
  uint8_t* bytes = nullptr;    // set before the first raise of `packed`
  platform::Progress packed;   // the clusters packed so far, twice, plus one at the end
  // Save hashes what it packs until the helper runs (`up`), then hands the
  // stream over: `handoff` is one more than the clusters Save hashed.
  ChecksumStream stream;
  std::atomic<bool> up{false};
  platform::Progress handoff;
  uint32_t handed_at = 0;  // the bytes Save hashed
  bool scramble = false;   // set before the last raise of `packed`
  // The helper's results: the digest and the failed step; scrambling, the
  // key after the last cluster. `hashed` is raised to 1 when little is left
  // to hash, to 2 once the digest is in `digest`, to 3 once all is
  // scrambled; `scrambled` counts the bytes scrambled so far.
  uint8_t digest[16] = {};
  ChecksumStep failed = ChecksumStep::kNone;
  uint32_t end_key = 0;
  platform::Progress hashed;
  platform::Progress scrambled;
  // With the data written, the helper makes the file durable and renames it
  // (`commit` 1; 2: it need not) while Save frees the data, and raises
  // `hashed` to 4. Else, `releases`: Save commits the file and hands the
  // helper the hold of the file it replaced (`commit` 3, `replaced`), which
  // the helper takes (`hashed` 5). Either way the helper closes that hold
  // after Save has let it go. `commits`, `releases` and the paths are set
  // before the last raise of `packed`; `fd` and `replaced` before the raise
  // of `commit` that hands them over.
  bool commits = false;
  bool releases = false;
  int replaced = -1;
  int fd = -1;
  const char* tmp_path = nullptr;
  const char* final_path = nullptr;
  platform::Progress commit;
  bool synced = false;  // SyncAndRename's results
  bool moved = false;
  uint32_t commit_error = 0;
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
// and the helper, frees the buffers, closes the replacement and removes it unless it was
// committed.
void FinishSave(hOBJECT obj, SaveState* state);

}  // namespace velk

#endif  // VELK_PERSIST_SAVE_H_
