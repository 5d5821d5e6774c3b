// The lines import applies, parsed into records: in step with the reading,
// or, from a regular file, ahead of the records being applied, on a thread
// of its own (a file never waits for a writer, so the thread never waits
// for anything but room for what it parsed).
#ifndef VELK_TOOLS_VELKCTL_IMPORT_LINES_H_
#define VELK_TOOLS_VELKCTL_IMPORT_LINES_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace velkctl {

// How the lines read: "KEY DATA", or after a dump's header "KEY DATA DAY";
// after the header of list or dump, KEY is bare hex, else decimal or 0x
// hex; DATA of at most 2 * data_size hex digits.
struct LineForm {
  bool hex_keys = false;
  bool days = false;
  uint32_t data_size = 0;
};

// A line without a record: blank, or a comment (# first).
bool SkippedLine(std::string_view line);

// One record of the input.
struct ImportRecord {
  uint64_t key = 0;
  uint32_t day = 0;               // with LineForm::days
  const uint8_t* data = nullptr;  // data_size bytes, zero-padded; until the next call
};

class ImportLines {
 public:
  // The records of `first` (the line numbered `number`, already read from
  // `reader`, which it takes over) and of the lines after it. With `ahead`,
  // they are parsed on a thread of their own, only for a reader of a
  // regular file; without one (or when no thread can be had), each as Next
  // asks for it.
  ImportLines(LineReader reader, std::string_view first, size_t number, const LineForm& form,
              bool ahead);
  ~ImportLines();
  // Stops and joins the thread, wherever it is; Next is not called after
  // it. The import does so before its Save: velkctl is one thread again
  // whenever the module loads or saves.
  void Stop();
  ImportLines(const ImportLines&) = delete;
  ImportLines& operator=(const ImportLines&) = delete;

  // The next record, in the order of the lines. False at the end of the
  // input, at a bad line (problem() tells) or once a signal was received;
  // the reader is not used after that.
  bool Next(ImportRecord* out);
  // Once Next returned false: what is wrong with the line it stopped at,
  // "import: line N: ...", or "" for none; and whether the data was the
  // problem (the caller then tells what DATA may be).
  const std::string& problem() const { return taken_.problem; }
  bool data_problem() const { return taken_.data_problem; }
  // Once Next returned false: the reader's error (LineReader::error); 0
  // before.
  int error() const { return taken_.ended ? parser_.reader.error() : 0; }

 private:
  // Parsed records, handed from the thread to Next in order; the last one
  // tells why the lines ended.
  struct Batch {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> days;
    std::vector<uint8_t> data;
    bool last = false;
    std::string problem;
    bool data_problem = false;
  };

  // Reads and parses the next line that holds a record into `key`, `day`
  // and parser_.data; false at the end (`problem`, `data_problem` tell
  // why).
  bool ParseNext(uint64_t* key, uint32_t* day, std::string* problem, bool* data_problem);
  void ParseAhead();
  void Push(Batch batch);

  LineForm form_;

  // The thread and Next write their own state on cache lines of its own:
  // sharing one would cost them more than the parse.
  struct alignas(64) Parser {
    LineReader reader;
    std::string_view first;
    bool first_pending = true;
    size_t number = 0;
    std::vector<uint8_t> data;  // of the line parsed last
  } parser_;

  // With a thread: what it parsed and Next has not taken, at most kQueued
  // batches.
  static constexpr size_t kQueued = 4;
  struct alignas(64) Queue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Batch> batches;
    bool stop = false;
  } queue_;

  // Next's: the batch it takes records from, and how the lines ended.
  struct alignas(64) Taken {
    Batch current;
    size_t at = 0;
    std::string problem;
    bool data_problem = false;
    bool ended = false;
  } taken_;

  std::thread thread_;
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_IMPORT_LINES_H_
