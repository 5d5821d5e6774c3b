// The trace formatter, the level threshold and the sinks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using testing_util::HostTest;

// Every row is formatted while the table is initialised, then compared in the loop. Rows with a
// second directive after the first also show that the first consumed exactly its own arguments; a
// wrong size or a skipped `*` would shift the later values.
TEST(TraceFormat, DirectivesRenderLikeTheHostsPrintf) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {FormatTrace("%terr", errRECORD_NOT_FOUND), "errRECORD_NOT_FOUND (0x8000004C)"},
      {FormatTrace("%terr|%d", TV_ERR(0x12345678u), 3), "0x12345678|3"},
      {FormatTrace("%016I64X", 0x1234ABCDull), "000000001234ABCD"},
      {FormatTrace("%I64u", 18446744073709551615ull), "18446744073709551615"},
      {FormatTrace("%I64d %d", -1ll, 2), "-1 2"},  // I64 takes all 8 bytes
      {FormatTrace("%08X", 0xBEEFu), "0000BEEF"},
      {FormatTrace("%08x", 0xFFFFFFFFu), "ffffffff"},
      {FormatTrace("%d|%i|%u", -5, 7, 4000000000u), "-5|7|4000000000"},
      {FormatTrace("[%s]", "abc"), "[abc]"},
      {FormatTrace("[%s|%.3s]", static_cast<const char*>(nullptr), "abcdef"), "[(null)|abc]"},
      {FormatTrace("[%5s|%-5s|%.2s]", "ab", "ab", "abc"), "[   ab|ab   |ab]"},
      {FormatTrace("[%*d|%-*d|%.*s]", 4, 1, 3, 2, 2, "xyz"), "[   1|2  |xy]"},
      {FormatTrace("[%*d|%.*d]", -3, 1, -1, 5), "[1  |5]"},
      {FormatTrace("[%+d|% d|%#x|%#o|%05d]", 1, 2, 255, 8, -3), "[+1| 2|0xff|010|-0003]"},
      {FormatTrace("%hhu %hd %lu %llx %zu", 257, 65537, 1ul, 0xffull, size_t{3}), "1 1 1 ff 3"},
      {FormatTrace("%o %c %X", 8, 'A', 255), "10 A FF"},
      {FormatTrace("%p", reinterpret_cast<void*>(0x10)), "0x10"},
      {FormatTrace("100%% sure"), "100% sure"},
      {FormatTrace("%q|%"), "%q|%"},  // not directives: copied
      {FormatTrace("velk\tGetRecord: %terr key %08X%08X", errOK, 1u, 2u),
       "velk\tGetRecord: errOK (0x00000000) key 0000000100000002"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // ParseNumber clamps 99999 to 4096. The result is also longer than AppendF's stack buffer, so
  // this covers the pass that writes into the string itself.
  EXPECT_EQ(FormatTrace("%99999d", 1).size(), 4096u) << "widths are capped";
}

class TraceTest : public HostTest {
 protected:
  // Records each line as "level:text", with its object in a parallel vector. EmitLine calls the
  // sink while holding output_mu, so the vectors need no lock of their own.
  void Capture() {
    host_.TraceToCallback([this](hOBJECT obj, tDWORD level, const std::string& line) {
      objects_.push_back(obj);
      lines_.push_back(std::to_string(level) + ":" + line);
    });
  }
  std::vector<hOBJECT> objects_;
  std::vector<std::string> lines_;
};

// The threshold is inclusive: at 500 a line of level 500 and one of 300 pass, while a higher level
// returns errOK before its format is looked at. lines_formatted proves that the line was skipped,
// not merely withheld from the sink.
TEST_F(TraceTest, LinesAboveTheLevelAreNeverFormatted) {
  Capture();
  // A new host starts at 0, which lets through only lines of level 0.
  EXPECT_EQ(host_.trace_level(), 0u);
  host_.SetTraceLevel(kTraceMilestone);
  // Formatting this one would read through a wild pointer.
  const char* wild = reinterpret_cast<const char*>(1);
  EXPECT_EQ(host_.Trace(host_.root(), kTraceDetail, "%s", wild), errOK);
  EXPECT_EQ(host_.stats().lines_formatted, 0u);
  EXPECT_EQ(host_.Trace(host_.root(), kTraceMilestone, "velk\t%s", "up"), errOK);
  EXPECT_EQ(host_.Trace(host_.root(), kTraceError, "%terr", errTIMEOUT), errOK);
  EXPECT_EQ(host_.stats().lines_formatted, 2u);
  EXPECT_THAT(lines_, ElementsAre("500:velk\tup", "300:errTIMEOUT (0x80000048)"));
  EXPECT_THAT(objects_, ElementsAre(host_.root(), host_.root()));
}

TEST_F(TraceTest, FileSinkAppendsWholeLinesFromManyThreads) {
  char path[] = "/tmp/tavrin-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Content that is there before the sink opens the file shows that it appends and does not
  // truncate.
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  close(fd);
  ASSERT_EQ(host_.TraceToFile(path), errOK);
  host_.SetTraceLevel(kTraceDetail);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The hundred x's close the line, so a line cut or mixed with another thread's fails the
        // regex below, and a lost one shows in the count of 4 * 200 = 800.
        host_.Trace(nullptr, kTraceDetail, "t%d line %d %s", t, i, std::string(100, 'x').c_str());
      }
    });
  }
  // Joined before the sink is replaced, so that no thread still holds a reference to the old
  // output; replacing it then drops the last one, whose destructor closes the descriptor.
  for (auto& t : threads) t.join();
  host_.TraceToStderr();  // closes the file

  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "old");
  const std::regex whole("t[0-9] line [0-9]+ x{100}");
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  unlink(path);
  // O_CREAT creates the file but not its directory, so open fails with ENOENT. TraceToFile returns
  // before touching the sink, which stays on standard error.
  EXPECT_EQ(host_.TraceToFile("/nonexistent-dir/trace.log"), errNOT_FOUND);
}

// No sink is set before the first line, so it must reach standard error. The newline expected
// there comes from EmitLine, not from the format.
TEST_F(TraceTest, StderrIsTheDefaultSinkAndCallbackCanTraceAgain) {
  host_.SetTraceLevel(kTraceDetail);
  ::testing::internal::CaptureStderr();
  host_.Trace(nullptr, kTraceError, "velk\tInitNew: %terr", errDATABASE_FULL);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velk\tInitNew: errDATABASE_FULL (0x80000062)\n");

  // A sink that traces from inside itself must not deadlock.
  int depth = 0;
  // The nested call re-enters EmitLine on the same thread while output_mu is held, so that mutex
  // must allow recursive locking. The depth check ends the recursion: "outer" makes depth 1 and
  // traces "nested", which makes it 2 and traces nothing more.
  host_.TraceToCallback([&](hOBJECT, tDWORD, const std::string&) {
    if (++depth == 1) host_.Trace(nullptr, kTraceDetail, "nested");
  });
  host_.Trace(nullptr, kTraceDetail, "outer");
  EXPECT_EQ(depth, 2);
}

}  // namespace
}  // namespace tavrin
