// Databases opened through the typed client API, as a program opens them.
#ifndef VELK_TESTS_SUPPORT_CLIENT_H_
#define VELK_TESTS_SUPPORT_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/host.h"
#include "tavrin/velkledger.h"

namespace velk::testing {

// An object on `path`: MaxDatabaseSize `limit` and `flags` set before
// Complete(), then FileName; with `create`, InitNew of a database of type 1
// with 8-byte RecordIDs and `data_size`-byte data, `limit` bytes asked for.
// Null on any failure.
std::unique_ptr<tavrin::VelkLedger> OpenClient(tavrin::Host& host, const std::string& path,
                                               tDWORD limit, tDWORD flags, uint32_t data_size,
                                               bool create);

// `size` bytes of data that tell their key: the key, then the key again.
std::vector<uint8_t> KeyPayload(uint64_t key, uint32_t size);

}  // namespace velk::testing

#endif  // VELK_TESTS_SUPPORT_CLIENT_H_
