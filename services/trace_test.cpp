/*
 * Runs the trace wrapper against the test host and counts the lines that arrive there. Tests
 * detach to get back to unresolved functions, make the host refuse imports, or change its level
 * between calls. Results and line counts are checked together, because a dropped line also returns
 * errOK.
 */
#include "services/trace.h"

#include <gtest/gtest.h>

#include "services/imports.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"

namespace velk::services {
namespace {

class TraceWrapperTest : public velk::testing::ModuleTest {};

TEST_F(TraceWrapperTest, WritesThroughTheHost) {
  EXPECT_GE(Trace(host().root(), kTraceError, "velk\tx=%d %016I64X %terr", 5, 0xABCull,
                  errRECORD_NOT_FOUND),
            0);
  EXPECT_EQ(CountLines("velk\tx=5 0000000000000ABC errRECORD_NOT_FOUND (0x8000004C)", 300), 1);
}

TEST_F(TraceWrapperTest, RetriesTheResolutionUntilItSucceeds) {
  DetachFromHost();
  ASSERT_EQ(AttachToHost(host().root()), errOK);
  // Attaching does not look up the trace function, so a failure set now still hits the first
  // Trace. That line is not kept for later: only the second one arrives.
  host().FailImportFunction(errNOT_FOUND);
  EXPECT_EQ(Trace(host().root(), kTraceError, "velk\tlost"), errGENERIC_FAILURE);
  host().FailImportFunction(0);
  EXPECT_GE(Trace(host().root(), kTraceError, "velk\tkept"), 0);
  EXPECT_EQ(CountLines("velk\tlost"), 0);
  EXPECT_EQ(CountLines("velk\tkept"), 1);
}

TEST_F(TraceWrapperTest, WithoutARootTheLineIsLost) {
  DetachFromHost();
  // The host's root is still passed as the object, but Write goes by the stored root, which is
  // gone.
  EXPECT_EQ(Trace(host().root(), kTraceError, "velk\tafter detach"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("after detach"), 0);
}

TEST_F(TraceWrapperTest, AFailedImportTableIsTracedAndReturned) {
  DetachFromHost();
  host().FailImportTable(errIMPORT_NOT_FOUND);
  EXPECT_EQ(AttachToHost(host().root()), errIMPORT_NOT_FOUND);
  // The failure can be traced because the root is stored before the table is resolved, and the
  // trace function is looked up separately.
  EXPECT_EQ(CountLines("errIMPORT_NOT_FOUND", 300), 1);
  EXPECT_EQ(Root(), host().root());  // kept, as after a failed load
  tDATETIME now = 0;
  EXPECT_EQ(Now(&now), errGENERIC_FAILURE);
}

// The wrapper keeps a pointer to the host's threshold word, not its value, so each change counts
// at the next call without a reset.
TEST_F(TraceWrapperTest, FollowsTheHostsLevelAsItChanges) {
  host().SetTraceLevel(kTraceError);
  EXPECT_EQ(Trace(host().root(), kTraceDetail, "velk\tdetail %d", 1), errOK);
  host().SetTraceLevel(kTraceDetail);
  EXPECT_GE(Trace(host().root(), kTraceDetail, "velk\tdetail %d", 2), 0);
  host().SetTraceLevel(kTraceError);
  EXPECT_EQ(Trace(host().root(), kTraceDetail, "velk\tdetail %d", 3), errOK);
  EXPECT_GE(Trace(host().root(), kTraceError, "velk\terror %d", 4), 0);
  EXPECT_EQ(CountLines("velk\tdetail 1"), 0);
  EXPECT_EQ(CountLines("velk\tdetail 2"), 1);
  EXPECT_EQ(CountLines("velk\tdetail 3"), 0);
  EXPECT_EQ(CountLines("velk\terror 4"), 1);
}

}  // namespace
}  // namespace velk::services
