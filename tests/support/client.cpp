/*
 * Builds the client objects and the key-derived data that tests store and later compare.
 */
#include "support/client.h"

#include <algorithm>
#include <cstring>

namespace velk::testing {

std::unique_ptr<tavrin::VelkLedger> OpenClient(tavrin::Host& host, const std::string& path,
                                               tDWORD limit, tDWORD flags, uint32_t data_size,
                                               bool create) {
  auto db = std::make_unique<tavrin::VelkLedger>(host);
  if (db->status() < 0 || db->SetMaxDatabaseSize(limit) < 0 || db->SetFlags(flags) < 0 ||
      db->Complete() < 0 || db->SetFileName(path) < 0)
    return nullptr;
  // Without create the object has its settings and file name only, ready for a Load.
  if (create && db->InitNew(1, 8, data_size, limit) < 0) return nullptr;
  return db;
}

std::vector<uint8_t> KeyPayload(uint64_t key, uint32_t size) {
  std::vector<uint8_t> d(size);
  // The last copy is cut to fit: size 12 takes 8 key bytes, then min(8, 4) = 4 more.
  for (uint32_t at = 0; at < size; at += sizeof key)
    std::memcpy(d.data() + at, &key, std::min<size_t>(sizeof key, size - at));
  return d;
}

}  // namespace velk::testing
