#include "json.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "interrupt.h"
#include "tavrin/errors.h"

namespace velkctl {
namespace {

constexpr char kPrefix[] = "velkctl: ";

struct Failure {
  std::vector<std::string> messages;  // velkctl's lines on standard error
  std::string partial;                // a line not ended yet
  std::optional<tERROR> code;
  std::optional<uint64_t> key;
  bool told = false;
};

Failure& State() {
  static Failure failure;
  return failure;
}

// The write function of the stream that replaces stderr: everything goes
// to descriptor 2 as before; velkctl's own lines (not the module's traces,
// not the synopsis after a usage error) are kept.
ssize_t WriteAndKeep(void*, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(STDERR_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  Failure& f = State();
  f.partial.append(data, size);
  for (size_t end; (end = f.partial.find('\n')) != std::string::npos;) {
    if (f.partial.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
      f.messages.push_back(f.partial.substr(sizeof kPrefix - 1, end - (sizeof kPrefix - 1)));
    }
    f.partial.erase(0, end + 1);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";  // the lines of a message
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string KeyText(uint64_t key) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(key));
  return text;
}

std::string SnakeCase(const std::string& name) {
  std::string out;
  const auto upper = [&name](size_t i) {
    return i < name.size() && std::isupper(static_cast<unsigned char>(name[i])) != 0;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    // A word starts at a capital after a small letter, or at the last
    // capital of a run before a small letter ("IDSize": "id", "size").
    const bool starts =
        i > 0 && upper(i) && (!upper(i - 1) || (i + 1 < name.size() && !upper(i + 1)));
    if (starts) out += '_';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return out;
}

void KeepMessages() {
  // stderr is an ordinary variable in the GNU C library, meant to be
  // replaceable; unbuffered like the stream it replaces.
  FILE* keeping = fopencookie(nullptr, "w", {nullptr, WriteAndKeep, nullptr, nullptr});
  if (keeping == nullptr) return;
  std::setvbuf(keeping, nullptr, _IONBF, 0);
  stderr = keeping;
}

void NoteFailure(tERROR code, const uint64_t* key) {
  State().code = code;
  if (key != nullptr) State().key = *key;
}

void NoteFailureTold() { State().told = true; }

void PrintErrorObject(int status, const std::string& file, std::optional<uint64_t> key) {
  const Failure& f = State();
  // After a signal standard output takes nothing more: its reader may be
  // gone or take nothing, and the exit status tells.
  if (f.told || Interrupted() != 0) return;
  std::string message;
  for (const std::string& line : f.messages) message += (message.empty() ? "" : "\n") + line;
  std::string out = "{\"error\": {\"status\": " + std::to_string(status) +
                    ", \"message\": " + JsonString(message);
  if (!file.empty()) out += ", \"file\": " + JsonString(file);
  if (f.key) key = f.key;
  if (key) out += ", \"key\": " + JsonString(KeyText(*key));
  if (f.code) {
    const char* name = tavrin::ErrorName(*f.code);
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<uint32_t>(*f.code));
    out += std::string(", \"code\": ") + JsonString(name != nullptr ? name : "unknown") +
           ", \"value\": " + JsonString(value);
  }
  // Written as the records before it, waiting for a slow reader with the
  // signals let in.
  Output output;
  output.Put(out + "}}\n");
  output.Flush();
}

}  // namespace velkctl
