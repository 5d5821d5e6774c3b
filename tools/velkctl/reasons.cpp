#include "reasons.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavrin/errors.h"
#include "tavrin/trace_levels.h"

namespace velkctl {
namespace {

// The lines kept: the last few of the failing call are its cause; the
// earlier ones of a long chain only repeat it one level up.
constexpr size_t kKept = 8;

struct Kept {
  std::array<std::string, kKept> lines;
  uint64_t next = 0;  // lines seen so far
  uint64_t mark = 0;  // the first line of the current call
  bool verbose = false;
};

Kept& State() {
  static Kept kept;
  return kept;
}

// "0x0000000D" as a number; false when `text` is no such number.
bool HexWord(const char* text, unsigned* out) {
  if (std::strncmp(text, "0x", 2) != 0) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text + 2, &end, 16);
  if (end != text + 10) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

}  // namespace

void Reasons::Install(tavrin::Host& host, tDWORD shown, bool verbose) {
  State().verbose = verbose;
  host.SetTraceLevel(shown > tavrin::kTraceError ? shown : tavrin::kTraceError);
  host.TraceToCallback([shown](hOBJECT, tDWORD level, const std::string& line) {
    if (level <= shown) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    // The growth lines tell of splits that worked: no reasons.
    if (level > tavrin::kTraceGrowth && level <= tavrin::kTraceError) {
      Kept& k = State();
      k.lines[k.next % kKept] = line;
      ++k.next;
    }
  });
}

void Reasons::Mark() { State().mark = State().next; }

std::vector<std::string> Reasons::Since() {
  const Kept& k = State();
  std::vector<std::string> out;
  const uint64_t first = k.next - k.mark > kKept ? k.next - kKept : k.mark;
  for (uint64_t i = first; i < k.next; ++i) out.push_back(ExplainTrace(k.lines[i % kKept]));
  return out;
}

bool Reasons::verbose() { return State().verbose; }

std::string ExplainTrace(const std::string& line) {
  // Without the tag of who traced it ("velk\t", "tavrin\t").
  const size_t tab = line.find('\t');
  std::string text = tab < 16 ? line.substr(tab + 1) : line;
  // The platform layer's calls leave errno as the error number.
  for (const char* tag : {"error=", "Error="}) {
    const size_t at = text.find(tag);
    unsigned number = 0;
    if (at == std::string::npos || !HexWord(text.c_str() + at + 6, &number)) continue;
    const char* name =
        number > 0 && number < 4096 ? strerrordesc_np(static_cast<int>(number)) : nullptr;
    if (name == nullptr) continue;
    const char* symbol = strerrorname_np(static_cast<int>(number));
    text.replace(at, 6 + 10, std::string(symbol != nullptr ? symbol : "") + " (" + name + ")");
  }
  // "CreateFile failed with EACCES (...)" reads as "CreateFile failed: EACCES (...)".
  if (const size_t with = text.find(" failed with E"); with != std::string::npos) {
    text.replace(with, 13, " failed: ");
  }
  return text;
}

bool HasSystemError(const std::string& explained) {
  for (size_t at = explained.find(" E"); at != std::string::npos;
       at = explained.find(" E", at + 1)) {
    size_t end = at + 2;
    while (end < explained.size() && std::isupper(static_cast<unsigned char>(explained[end])))
      ++end;
    if (end > at + 2 && explained.compare(end, 2, " (") == 0) return true;
  }
  return false;
}

std::string CodeInWords(tERROR code) {
  switch (code) {
    case errTIMEOUT:
      return "the database lock stayed busy (another process holds it)";
    case errOUT_OF_MEMORY:
      return "out of memory";
    case errDATABASE_FULL:
      return "the database is at its size limit and cannot grow";
    case errNOT_INITIALIZED:
      return "no database image";
    case errACCESS_DENIED:
      return "access denied";
    case errBAD_SIGNATURE:
      return "not a Velk Ledger database";
    case errVERSION_NOT_SUPPORTED:
      return "a database version this module does not read";
    case errOBJECT_ALREADY_EXISTS:
      return "a live image of the file has another record geometry";
    case errPARAMETER_INVALID:
      return "a value the module refuses";
    case errSYSTEM_FAILURE:
      return "a system call failed";
    default:
      return "";
  }
}

}  // namespace velkctl
