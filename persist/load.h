// Load: bring a database file into the shared image.
#ifndef VELK_PERSIST_LOAD_H_
#define VELK_PERSIST_LOAD_H_

#include <cstdint>

#include "format/checksum.h"
#include "format/header.h"
#include "format/survey.h"
#include "platform/system.h"
#include "tavrin/abi.h"

namespace velk {

// The file's cluster data as two helper threads handle it in private
// memory while the image is made: the first reads it chunk by chunk and
// restores each cluster once it is all in, the second hashes each restored
// cluster's records. Only what is here and the descriptor are used there.
struct LoadStaging {
  int fd = -1;
  DatabaseHeader header = {};
  uint8_t* bytes = nullptr;  // `size` bytes of heap
  uint32_t size = 0;
  uint32_t key = 0;  // the scrambler's key; after the reader, its key after the last block
  bool scrambled = false;
  bool checksum = false;
  // The reader's: the clusters restored so far, twice, plus one once it has
  // read all it will and restored all it can.
  platform::Progress restored;
  bool read = false;  // ReadFile succeeded
  uint32_t got = 0;
  uint32_t read_error = 0;
  SurveyResult survey;    // of the restored data, once all is read
  ChecksumStream stream;  // the hasher's
};

// What a Load holds that FinishLoad releases on every way out.
struct LoadState {
  int fd = -1;
  bool attached_new = false;  // the image this Load created and fills
  void* buffer = nullptr;     // the staged cluster data
  platform::Helper* reader = nullptr;
  platform::Helper* hasher = nullptr;
  LoadStaging staging;
};

// Takes `path` as the object's FileName, leaves the object's current image,
// and joins the image another object holds for that name without reading
// the file; otherwise reads the file into a new image, removing the
// scrambling and verifying the checksum when its FileFlags say so. A file
// that disagrees with itself anywhere is refused before a record of it
// reaches the image. 0; errBAD_SIGNATURE; errVERSION_NOT_SUPPORTED;
// errGENERIC_FAILURE. Runs in the method frame (30 s).
tERROR LoadBody(hOBJECT obj, const char* path, LoadState* state);

// After LoadBody, also after a fault in it, still under the lock: the
// helper is waited for and its memory freed, an image the Load made and
// could not fill is left; the file is closed.
void FinishLoad(hOBJECT obj, tERROR result, LoadState* state);

}  // namespace velk

#endif  // VELK_PERSIST_LOAD_H_
