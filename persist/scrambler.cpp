#include "persist/scrambler.h"

#include <cstring>

#include "format/scramble.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "region/mapping.h"
#include "services/trace.h"
#include "store/database.h"

namespace velk {
namespace {

// A fault while copying or writing for Save: the image can no longer be
// trusted to be where the view says, so the object leaves it.
uint32_t SaveFault(hOBJECT obj, uint32_t code) {
  services::Trace(obj, services::kTraceError, "velk\tSave: exception handled 0x%08X", code);
  CloseMappedFile(obj);
  return 0;
}

}  // namespace

void AdvanceScrambleKey(hOBJECT obj, const void* block, uint32_t size) {
  DatabaseData* d = Data(obj);
  d->ScrambleKey = NextScrambleKey(d->ScrambleKey, block, size);
}

void ScrambleBlock(hOBJECT obj, void* block, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(block);
  ScrambleInto(bytes, bytes, size, Data(obj)->ScrambleKey);
}

void UnscrambleBlock(hOBJECT obj, void* block, uint32_t size) {
  UnscrambleInPlace(static_cast<uint8_t*>(block), size, Data(obj)->ScrambleKey);
}

uint32_t CopyScrambled(hOBJECT obj, void* destination, const void* source, uint32_t size,
                       uint32_t* out_size) {
  const uint32_t fault = platform::Guarded([&] {
    DatabaseData* d = Data(obj);
    d->ScrambleKey = ScrambleInto(static_cast<uint8_t*>(destination),
                                  static_cast<const uint8_t*>(source), size, d->ScrambleKey);
    if (out_size != nullptr) *out_size = size;
  });
  return fault == platform::kNoFault ? 1 : SaveFault(obj, fault);
}

uint32_t WriteScrambled(hOBJECT obj, int fd, void* buffer, uint32_t size, uint32_t* written,
                        void* /*overlapped*/) {
  uint32_t result = 0;
  const uint32_t fault = platform::Guarded([&] {
    ScrambleBlock(obj, buffer, size);
    uint32_t count = 0;
    result = platform::WriteFile(fd, buffer, size, &count) ? 1 : 0;
    if (written != nullptr) *written = count;
    UnscrambleBlock(obj, buffer, size);
    AdvanceScrambleKey(obj, buffer, size);
  });
  return fault == platform::kNoFault ? result : SaveFault(obj, fault);
}

uint32_t UnscrambleAfterRead(hOBJECT obj, void* buffer, uint32_t size) {
  return UnscrambleBlocksAfterRead(obj, buffer, 1, size);
}

// The key lives in a local for the whole cluster and is stored once: the
// blocks' chains are then independent of each other but for the key, and a
// guard per cluster rather than per record.
uint32_t CopyClusterScrambled(hOBJECT obj, void* destination, const void* cluster, uint32_t count,
                              uint32_t record_size, uint32_t stored) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(cluster);
  DatabaseData* d = Data(obj);
  const uint32_t fault = platform::Guarded([=] {
    uint32_t key = ScrambleInto(out, in, kClusterHeaderSize, d->ScrambleKey);
    key = ScrambleRecordsInto(out + kClusterHeaderSize, in + kClusterHeaderSize, count, record_size,
                              stored, key);
    d->ScrambleKey = key;
  });
  return fault == platform::kNoFault ? 1 : SaveFault(obj, fault);
}

uint32_t UnscrambleBlocksAfterRead(hOBJECT obj, void* buffer, uint32_t count, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  DatabaseData* d = Data(obj);
  const uint32_t fault = platform::Guarded(
      [=] { d->ScrambleKey = UnscrambleRecordsInPlace(bytes, count, size, d->ScrambleKey); });
  return fault == platform::kNoFault ? 1 : 0;
}

}  // namespace velk
