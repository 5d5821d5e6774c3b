// What velkctl prints for scripts with --json: every document's keys are
// snake_case, keys of records 16 upper-case hex digits, data lower-case hex;
// a command that fails (but not one that a signal ends) prints an error
// object instead, or after what it printed, as the last line of standard
// output:
//   {"error": {"status": 1, "message": "ledger.velk: no record with key 0x999",
//    "file": "ledger.velk", "key": "0000000000000999",
//    "code": "errRECORD_NOT_FOUND", "value": "0x8000004C"}}
// status is the exit status; message is what velkctl told on standard error
// (its lines, without "velkctl: ", joined by newlines); file and key are
// there when the command names them; code and value when a call of the
// module failed with that result.
#ifndef VELK_TOOLS_VELKCTL_JSON_H_
#define VELK_TOOLS_VELKCTL_JSON_H_

#include <cstdint>
#include <optional>
#include <string>

#include "tavrin/abi.h"

namespace velkctl {

// `text` as a JSON string: quotes, backslashes and control characters
// escaped.
std::string JsonString(const std::string& text);
// A record's key as JSON documents give it: 16 upper-case hex digits.
std::string KeyText(uint64_t key);
// The JSON key of a field named in CamelCase: "RecordIDSize" is
// "record_id_size".
std::string SnakeCase(const std::string& name);

// From here on, the lines velkctl writes to standard error are kept (and
// still written) for the message of the error object. Once per process,
// before anything is reported.
void KeepMessages();
// The result of the failed call of the module being reported, and the key
// it failed for (nullptr: none).
void NoteFailure(tERROR code, const uint64_t* key);
// The document printed already tells the failure (verify's {"ok": false}):
// no error object follows.
void NoteFailureTold();
// The error object, on standard output, of a command that ends with exit
// status `status` (not 0), unless the document told it or a signal ended
// the command.
void PrintErrorObject(int status, const std::string& file, std::optional<uint64_t> key);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_JSON_H_
