#include "persist/scrambler.h"

#include <cstring>

#include "host/trace.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "region/mapping.h"
#include "store/database.h"

namespace velk {
namespace {

uint32_t FirstWord(const void* block, uint32_t size) { return size >= 4 ? Load32(block) : 0; }

// A fault while copying or writing for Save: the image can no longer be
// trusted to be where the view says, so the object leaves it.
uint32_t SaveFault(hOBJECT obj, uint32_t code) {
  host::Trace(obj, host::kLevelError, "velk\tSave: exception handled 0x%08X", code);
  CloseMappedFile(obj);
  return 0;
}

}  // namespace

void AdvanceScrambleKey(hOBJECT obj, const void* block, uint32_t size) {
  DatabaseData* d = Data(obj);
  const uint32_t w = FirstWord(block, size);
  d->ScrambleKey = (d->ScrambleKey + w) ^ w;
}

void ScrambleBlock(hOBJECT obj, void* block, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(block);
  uint32_t chain = Data(obj)->ScrambleKey;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t c = Load32(bytes + i) ^ chain;
    Store32(bytes + i, c);
    chain = (chain + c) ^ c;
  }
}

void UnscrambleBlock(hOBJECT obj, void* block, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(block);
  uint32_t chain = Data(obj)->ScrambleKey;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t c = Load32(bytes + i);
    Store32(bytes + i, c ^ chain);
    chain = (chain + c) ^ c;
  }
}

uint32_t CopyScrambled(hOBJECT obj, void* destination, const void* source, uint32_t size,
                       uint32_t* out_size) {
  const uint32_t fault = platform::Guarded([&] {
    std::memcpy(destination, source, size);
    if (out_size != nullptr) *out_size = size;
    ScrambleBlock(obj, destination, size);
    AdvanceScrambleKey(obj, source, size);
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
  const uint32_t fault = platform::Guarded([&] {
    UnscrambleBlock(obj, buffer, size);
    AdvanceScrambleKey(obj, buffer, size);
  });
  return fault == platform::kNoFault ? 1 : 0;
}

}  // namespace velk
