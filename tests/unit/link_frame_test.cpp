// Link frames on the wire and the response classes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/seams.h"
#include "link/frame.h"
#include "support/fake_driver.h"

namespace {

using namespace qlcan;
using Bytes = std::vector<uint8_t>;

// Each test passes a payload to LinkSendFrame and judges it by what the fake driver recorded: the
// writes, the calls and the handle they carried. A frame is the byte 0x61, a two-byte length and
// the payload. The driver is one shared object, so tests that loop over cases call SetUp again to
// start each case with an empty record.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Driver::Get().Install();
    seam::DeviceHandle() = fake::FakeHandle(7);
  }
  fake::Driver& driver = fake::Driver::Get();
};

TEST_F(Frame, OneWriteOfHeaderAndPayload) {
  const uint8_t payload[] = {0x32, 0xA0, 0x01, 0x02, 0x56};
  EXPECT_TRUE(LinkSendFrame(payload, sizeof payload));
  ASSERT_EQ(driver.writes.size(), 1u);
  EXPECT_EQ(driver.writes[0], (Bytes{0x61, 0x00, 0x05, 0x32, 0xA0, 0x01, 0x02, 0x56}));
  EXPECT_EQ(driver.calls[0].handle, fake::FakeHandle(7));  // the full handle, not 32 bits of it
}

TEST_F(Frame, LengthTravelsMostSignificantByteFirst) {
  Bytes payload(1024);
  // The factor 7 is odd, so the low bytes run through 256 different values before they repeat, and
  // a lost or swapped byte shows below.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(LinkSendFrame(payload.data(), 1024));
  ASSERT_EQ(driver.writes.size(), 1u);
  const Bytes& frame = driver.writes[0];
  ASSERT_EQ(frame.size(), 1027u);
  EXPECT_EQ(frame[1], 0x04);
  EXPECT_EQ(frame[2], 0x00);
  EXPECT_EQ(Bytes(frame.begin() + 3, frame.end()), payload);
}

TEST_F(Frame, OversizedPayloadIsNotWritten) {
  // One byte over the 1024 that the test above sends. The refusal comes before the first driver
  // call, so not even a header goes out.
  Bytes payload(1025);
  EXPECT_FALSE(LinkSendFrame(payload.data(), 1025));
  EXPECT_TRUE(driver.calls.empty());
}

// A write the driver takes only in part is completed by writes of the rest, whatever the cut, so
// the adapter never sees another frame's bytes joined onto a partial one.
TEST_F(Frame, AWriteTakenInPartIsCompletedAtEveryCut) {
  const uint8_t payload[] = {0x32, 0xA0, 0x01, 0x02, 0x56};
  const Bytes frame = {0x61, 0x00, 0x05, 0x32, 0xA0, 0x01, 0x02, 0x56};
  // Cuts 1 and 2 fall inside the header, 3 right behind it, 4 to 7 inside the payload. A cut of 0
  // is a failure, tested below.
  for (uint32_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    SetUp();
    driver.Short("FT_Write", cut);
    EXPECT_TRUE(LinkSendFrame(payload, sizeof payload));
    EXPECT_EQ(driver.writes,
              (std::vector<Bytes>{Bytes(frame.begin(), frame.begin() + cut),
                                  Bytes(frame.begin() + cut, frame.end())}));
  }
  SetUp();  // cut twice
  // The short counts are used up in order, one per write: 2, then 3, and a third write takes the
  // last 3 of the 8 bytes.
  driver.Short("FT_Write", 2);
  driver.Short("FT_Write", 3);
  EXPECT_TRUE(LinkSendFrame(payload, sizeof payload));
  EXPECT_EQ(driver.AllWritten(), frame);
}

// Only a frame that cannot be completed fails: a write that fails, or that takes nothing.
TEST_F(Frame, AFrameThatCannotBeCompletedFails) {
  const uint8_t payload[] = {0x32, 0xA2};
  const struct {
    const char* name;
    std::function<void()> arrange;
    size_t written;
  } cases[] = {
      {"write fails", [this] { driver.Fail("FT_Write", 4); }, 0},
      {"write takes nothing", [this] { driver.Short("FT_Write", 0); }, 0},
      {"the rest is not taken",
       [this] {
         driver.Short("FT_Write", 3);
         // A send that tried once more would get the last 2 bytes out and return true here.
         driver.Short("FT_Write", 0);
       },
       3},
      {"the rest fails",
       [this] {
         driver.Short("FT_Write", 1);
         // Armed from inside the first write, so that this one still takes its byte and the
         // failure meets the write of the rest.
         driver.onWrite = [this](const uint8_t*, uint32_t) { driver.Fail("FT_Write", 4); };
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    EXPECT_FALSE(LinkSendFrame(payload, sizeof payload));
    EXPECT_EQ(driver.AllWritten().size(), c.written);
  }
}

// The payload count includes the type and sub-code bytes. Fixed classes need at least 2 plus their
// size and ignore any surplus: 0xA0 with 9 still gives 1, while 0xA1 with 2 gives -1. The
// open-ended class gives payload minus 2, so 299 becomes 297, and 0 is a valid result there,
// distinct from -1.
TEST(ResponseClasses, DataLengthBySubCode) {
  struct Case {
    uint8_t subCode;
    uint16_t payload;
    int data;
  };
  const Case cases[] = {// one-byte class
                        {0x00, 3, 1},
                        {0x42, 3, 1},
                        {0xA0, 9, 1},
                        {0xA1, 3, 1},
                        {0xB0, 3, 1},
                        {0xA1, 2, -1},
                        // two-byte class, 0x80 included
                        {0x80, 4, 2},
                        {0xA2, 4, 2},
                        {0xA3, 10, 2},
                        {0xA2, 3, -1},
                        // eight-byte class
                        {0xB1, 10, 8},
                        {0xB1, 9, -1},
                        // rest of the payload
                        {0x41, 2, 0},
                        {0xB2, 7, 5},
                        {0xB3, 299, 297},
                        {0xB4, 3, 1},
                        // in no class
                        {0x01, 10, -1},
                        {0x43, 10, -1},
                        {0xB5, 10, -1},
                        {0xFF, 10, -1},
                        {0x30, 10, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ResponseDataLength(c.subCode, c.payload), c.data)
        << "sub-code " << int(c.subCode) << " payload " << c.payload;
  }
}

}  // namespace
