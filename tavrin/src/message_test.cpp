// Host messages to the registered receivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using testing_util::HostTest;

// Sends messages through the root object's sys table to receivers registered on the host, and
// checks who gets them, in what order and which result comes back. One test uses receivers that
// log what they were given and return a fixed result; the other uses receivers that call the host
// again while a message is being delivered.
constexpr tDWORD kClass = 0xBA94E5CF;
constexpr tDWORD kId = 0x5FDB5FDC;

class Message : public HostTest {
 protected:
  tERROR Send(tDWORD msg_class, tDWORD msg_id, void* buffer = nullptr, tDWORD* size = nullptr) {
    return host_.root()->sys->SendHostMessage(host_.root(), msg_class, msg_id, nullptr, buffer,
                                              size);
  }
  // Reads *size bytes from the buffer, so a message to such a receiver must carry both pointers.
  MessageReceiver Record(const std::string& name, tERROR result) {
    return [this, name, result](hOBJECT sender, tDWORD, tDWORD, void*, void* buffer, tDWORD* size) {
      EXPECT_EQ(sender, host_.root());
      got_.push_back(name + ":" + std::string(static_cast<char*>(buffer), *size));
      return result;
    };
  }
  std::vector<std::string> got_;
};

TEST_F(Message, EveryReceiverOfThePairInOrderFirstFailureWins) {
  char text[] = "copy";
  tDWORD size = 4;
  EXPECT_EQ(Send(kClass, kId, text, &size), errOK) << "no receiver";
  // The warning is not negative and so does not count as a failure: the result below is b's error,
  // the first negative one.
  host_.AddReceiver(kClass, kId, Record("a", warnRECORD_UPDATED));
  host_.AddReceiver(kClass, kId + 1, Record("other", errOK));
  const int b = host_.AddReceiver(kClass, kId, Record("b", errDATABASE_FULL));
  host_.AddReceiver(kClass, kId, Record("c", errACCESS_DENIED));
  EXPECT_EQ(Send(kClass, kId, text, &size), errDATABASE_FULL);
  EXPECT_THAT(got_, ElementsAre("a:copy", "b:copy", "c:copy"));
  host_.RemoveReceiver(b);
  got_.clear();
  EXPECT_EQ(Send(kClass, kId, text, &size), errACCESS_DENIED);
  EXPECT_THAT(got_, ElementsAre("a:copy", "c:copy"));
  // The send that found no receiver counts too.
  EXPECT_EQ(host_.stats().messages_sent, 3u);
}

TEST_F(Message, ReceiversMayCallBackIntoTheHost) {
  int nested = 0;
  // The nested Send takes the host's mutex again, so the outer one must have released it before
  // calling receivers. The nested errTIMEOUT is returned from here and becomes the outer result.
  host_.AddReceiver(1, 1, [&](hOBJECT sender, tDWORD, tDWORD, void*, void*, tDWORD*) {
    hOBJECT m = nullptr;
    EXPECT_EQ(host_.CreateObject(sender, TV_IID_MUTEX, &m), errOK);
    EXPECT_EQ(host_.CloseObject(m), errOK);
    return Send(1, 2);
  });
  host_.AddReceiver(1, 2, [&](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD*) {
    ++nested;
    return errTIMEOUT;
  });
  EXPECT_EQ(Send(1, 1), errTIMEOUT);
  EXPECT_EQ(nested, 1);
}

}  // namespace
}  // namespace tavrin
