#include "import_lines.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "args.h"

namespace velkctl {
namespace {

// Records of data of this many bytes in all make a batch (one at least):
// enough that handing one over costs nothing beside parsing it.
constexpr size_t kBatchBytes = size_t{256} << 10;

// The first blank (' ' or '\t') of [at, end), or end. Eight bytes at a
// time: the fields of an import line are long runs without one.
const char* FindBlank(const char* at, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_byte = [](uint64_t word, uint64_t byte) {
    const uint64_t x = word ^ (byte * kOnes);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  for (; end - at >= 8; at += 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (has_byte(word, ' ') || has_byte(word, '\t')) break;
  }
  while (at < end && *at != ' ' && *at != '\t') ++at;
  return at;
}

// The blank-separated fields of a line, up to `most` of them (then one
// more, which tells that there were too many); the count.
size_t SplitFields(std::string_view line, std::string_view* fields, size_t most) {
  size_t n = 0;
  const char* at = line.data();
  const char* end = at + line.size();
  while (at < end && n <= most) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    const char* start = at;
    at = FindBlank(at, end);
    if (at > start) fields[n++] = std::string_view(start, static_cast<size_t>(at - start));
  }
  return n;
}

// A key of a line after a header: bare hex digits, as list and dump print.
bool ParseHexKey(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

}  // namespace

bool SkippedLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#';
}

ImportLines::ImportLines(LineReader reader, std::string_view first, size_t number,
                         const LineForm& form, bool ahead)
    : form_(form), parser_{std::move(reader), first, true, number, {}} {
  parser_.data.resize(form.data_size);
  if (!ahead) return;
  try {
    thread_ = std::thread([this] { ParseAhead(); });
  } catch (const std::system_error&) {
    // No thread: the lines are parsed as they are asked for.
  }
}

ImportLines::~ImportLines() { Stop(); }

void ImportLines::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(queue_.mu);
    queue_.stop = true;
  }
  queue_.changed.notify_all();
  thread_.join();
}

bool ImportLines::ParseNext(uint64_t* key, uint32_t* day, std::string* problem,
                            bool* data_problem) {
  const char* form = form_.days ? "\"KEY DATA DAY\"" : "\"KEY DATA\"";
  const size_t fields_wanted = form_.days ? 3 : 2;
  std::string why;
  while (true) {
    Parser& p = parser_;
    std::string_view line = p.first;
    if (p.first_pending) {
      p.first_pending = false;
    } else {
      if (!p.reader.Next(&line)) return false;
      ++p.number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (Interrupted() != 0) return false;
    if (SkippedLine(line)) continue;
    // Nothing is allocated for a sound line: the fields are views of it,
    // the data goes into storage kept from line to line.
    std::string_view fields[4];
    const size_t count = SplitFields(line, fields, 3);
    const auto where = [&p] { return "import: line " + std::to_string(p.number) + ": "; };
    if (count != fields_wanted) {
      *problem = where() + "expected " + form;
    } else if (form_.hex_keys ? !ParseHexKey(fields[0], key) : !ParseU64(fields[0], key)) {
      *problem = where() + "KEY is not an unsigned 64-bit number" +
                 (form_.hex_keys ? " in hex" : "") + ": " + std::string(fields[0]);
    } else if (!ParseData(fields[1], form_.data_size, &p.data, &why)) {
      *problem = where() + why;
      *data_problem = true;
    } else if (form_.days && !ParseU32(fields[2], day)) {
      *problem = where() + "DAY is not a 32-bit number: " + std::string(fields[2]);
    } else {
      return true;
    }
    return false;
  }
}

void ImportLines::ParseAhead() {
  const size_t size = form_.data_size;
  const size_t per_batch = std::max<size_t>(1, kBatchBytes / std::max<size_t>(size, 1));
  Batch batch;
  while (true) {
    {
      std::lock_guard lock(queue_.mu);
      if (queue_.stop) return;
    }
    batch.keys.reserve(per_batch);
    batch.days.reserve(form_.days ? per_batch : 0);
    batch.data.reserve(per_batch * size);
    uint64_t key = 0;
    uint32_t day = 0;
    while (batch.keys.size() < per_batch && !batch.last) {
      if (ParseNext(&key, &day, &batch.problem, &batch.data_problem)) {
        batch.keys.push_back(key);
        if (form_.days) batch.days.push_back(day);
        batch.data.insert(batch.data.end(), parser_.data.begin(), parser_.data.end());
      } else {
        batch.last = true;
      }
    }
    const bool last = batch.last;
    Push(std::move(batch));
    if (last) return;
    batch = Batch();
  }
}

void ImportLines::Push(Batch batch) {
  std::unique_lock lock(queue_.mu);
  queue_.changed.wait(lock, [this] { return queue_.stop || queue_.batches.size() < kQueued; });
  if (queue_.stop) return;
  queue_.batches.push_back(std::move(batch));
  lock.unlock();
  queue_.changed.notify_all();
}

bool ImportLines::Next(ImportRecord* out) {
  Taken& t = taken_;
  if (t.ended) return false;
  if (!thread_.joinable()) {
    if (!ParseNext(&out->key, &out->day, &t.problem, &t.data_problem)) {
      t.ended = true;
      return false;
    }
    out->data = parser_.data.data();
    return true;
  }
  while (t.at >= t.current.keys.size()) {
    if (t.current.last) {
      // The thread has pushed its last batch and is done with the reader.
      thread_.join();
      t.problem = std::move(t.current.problem);
      t.data_problem = t.current.data_problem;
      t.ended = true;
      return false;
    }
    {
      std::unique_lock lock(queue_.mu);
      queue_.changed.wait(lock, [this] { return !queue_.batches.empty(); });
      t.current = std::move(queue_.batches.front());
      queue_.batches.pop_front();
    }
    queue_.changed.notify_all();
    t.at = 0;
  }
  out->key = t.current.keys[t.at];
  out->day = form_.days ? t.current.days[t.at] : 0;
  out->data = t.current.data.data() + t.at * form_.data_size;
  ++t.at;
  return true;
}

}  // namespace velkctl
