// The module's metadata record: what the host reads of the module from its
// file before loading it (plug-in id, interface id and version, the constant
// properties), followed by the MD5 of all the bytes before the digest.
#ifndef VELK_MODULE_METADATA_H_
#define VELK_MODULE_METADATA_H_

#include <cstdint>

namespace velk {

struct [[gnu::packed]] ModuleMetadata {
  char tavrin[7];                    // "Tavrin"
  char metadata[9];                  // "metadata"
  uint32_t plugin[6];                // length 20, type 1, two zero words, plug-in id, -12
  uint32_t interface[10];            // length 36, type 2, plug-in id, 0, version, 70,
                                     // two zero words, interface id, -12
  uint32_t version_property[3];      // id, size 4, value 1
  uint32_t description_property[2];  // id, size 12
  char description[12];              // "Velk Ledger"
  uint8_t digest[16];                // MD5 of every byte above
};
static_assert(sizeof(ModuleMetadata) == 128);

// The record as the module's file carries it, in its own ELF section.
extern const ModuleMetadata kModuleMetadata;

}  // namespace velk

#endif  // VELK_MODULE_METADATA_H_
