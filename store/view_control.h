// What the record store needs from the layer that maps the image: the store
// works on the view it is given and asks for another through this.
#ifndef VELK_STORE_VIEW_CONTROL_H_
#define VELK_STORE_VIEW_CONTROL_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

struct ViewControl {
  // Gives the object a view of `size` bytes of its region, committed. 0, or
  // the failure (traced; the old view is kept).
  tERROR (*remap)(hOBJECT obj, uint32_t size);
  // Makes the view cover the image as it is now, after something outside the
  // store (a message receiver) may have changed it: `start` when nothing was
  // needed, 0 after a remap, or a negative result (traced, naming `method`).
  tERROR (*follow)(hOBJECT obj, const char* method, tERROR start);
};

}  // namespace velk

#endif  // VELK_STORE_VIEW_CONTROL_H_
