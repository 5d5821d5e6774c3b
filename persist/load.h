// Load: bring a database file into the shared image.
#ifndef VELK_PERSIST_LOAD_H_
#define VELK_PERSIST_LOAD_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

// What a Load holds that FinishLoad releases on every way out.
struct LoadState {
  int fd = -1;
  bool attached_new = false;  // the image this Load created and fills
  void* buffer = nullptr;     // the piece of the file being read
};

// Takes `path` as the object's FileName, leaves the object's current image,
// and joins the image another object holds for that name without reading
// the file; otherwise reads the file into a new image, removing the
// scrambling and verifying the checksum when its FileFlags say so. The file
// is read, restored, checked, hashed and placed a piece at a time; a file
// that disagrees with itself anywhere fails the Load, and the image it was
// going into is left (FinishLoad). 0; errBAD_SIGNATURE;
// errVERSION_NOT_SUPPORTED; errGENERIC_FAILURE. Runs in the method frame
// (30 s).
tERROR LoadBody(hOBJECT obj, const char* path, LoadState* state);

// After LoadBody, also after a fault in it, still under the lock: the
// buffer is freed, an image the Load made and could not fill is left; the
// file is closed.
void FinishLoad(hOBJECT obj, tERROR result, LoadState* state);

}  // namespace velk

#endif  // VELK_PERSIST_LOAD_H_
