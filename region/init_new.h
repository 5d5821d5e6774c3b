// InitNew: start work on a database without reading its file.
#ifndef VELK_REGION_INIT_NEW_H_
#define VELK_REGION_INIT_NEW_H_

#include "tavrin/abi.h"

namespace velk {

// Joins the image that another object
// holds for this object's FileName, or creates a fresh, empty one of the
// given record layout and requested cluster-area size. 0 when the object is
// attached to an image with these three parameters; errOBJECT_ALREADY_EXISTS
// when the image has others (the object is then left without one);
// errGENERIC_FAILURE when no image could be had. Runs in the method frame.
tERROR InitNewBody(hOBJECT obj, tDWORD database_type, tDWORD record_id_size,
                   tDWORD record_data_size, tDWORD requested_size);

}  // namespace velk

#endif  // VELK_REGION_INIT_NEW_H_
