// The image a VelkLedger object of this host is attached to, read in
// place, and the object's count of calls to the clock. The interface has
// no method for either; they are the one place velkctl reads the state
// record the module keeps in the object (store/database.h), so that no
// other file depends on its layout.
#ifndef VELK_TOOLS_VELKCTL_LIVE_H_
#define VELK_TOOLS_VELKCTL_LIVE_H_

#include <cstdint>

#include "dbfile.h"
#include "format/header.h"
#include "tavrin/abi.h"
#include "tavrin/host.h"

namespace velkctl {

// The header of the image an object is attached to, copied under the
// database lock. False when the object has no image or the lock is busy.
bool ReadLiveHeader(tavrin::Host& host, hOBJECT obj, velk::DatabaseHeader* out);

// A copy of the image an object is attached to, made under the database
// lock in one go (a consistent snapshot; the lock is not held while it is
// printed). False when the object's view does not cover the image, the
// lock is busy or there is no memory for the copy.
bool CopyLiveImage(tavrin::Host& host, hOBJECT obj, ImageMemory* out);

// The records of the image an object is attached to: its clusters' counts,
// summed under the database lock. -1 when the object's view does not cover
// the whole image or the lock is busy.
int64_t LiveRecordCount(tavrin::Host& host, hOBJECT obj);
// The records of that image whose LastAccessDay lies after `day`; -1 as
// LiveRecordCount.
int64_t LiveRecordsAfterDay(tavrin::Host& host, hOBJECT obj, uint32_t day);

// The image the object is attached to, null without one. Only for a
// caller that runs under the database lock (an eviction message's
// receiver).
const velk::DatabaseHeader* AttachedImage(hOBJECT obj);

// The records of that image, -1 when the object's view does not cover it
// whole. Only under the database lock, as AttachedImage.
int64_t AttachedRecordCount(hOBJECT obj);

// The module asks the host clock on an object's first call and on every
// 256th after: counting from the start again makes the next call ask, so
// that it sees a clock just set.
void AskClockNext(hOBJECT obj);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_LIVE_H_
