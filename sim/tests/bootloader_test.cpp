// The bootloader model: the pin handshake that enters it, boot frames and their replies, the
// faults that reach the client's error paths, and leaving it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "driver_api.h"

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

uint8_t Pins(FT_HANDLE h) {
  // Starts at 0, so a call that writes nothing reads as every pin low.
  uint8_t pins = 0;
  FT_GetBitMode(h, &pins);
  return pins;
}

// Polls the pins until bit 7 reads `high` or a second has passed; returns the ms it took, or -1.
long WaitPin(FT_HANDLE h, bool high) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    if (((Pins(h) & 0x80) != 0) == high) {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
  }
  return -1;
}

// `h` is the handle the helpers share: RequestEntry opens it and FinishEntry closes and replaces
// it, so a test must not keep its own copy across those steps.
class SimBootloader : public ::testing::Test {
 protected:
  void SetUp() override { qlsim_reset(); }

  // The client's entry steps up to the 0x2B write; returns whether bit 7 dropped.
  bool RequestEntry() {
    h = OpenIndex(0);
    // Mask 0x7F drives bits 0 to 6 and leaves bit 7 an input, the pin on which the device answers.
    FT_SetBitMode(h, 0x7F, 0xFF);
    // The entry bytes must go out as two writes; both in a single write would not count.
    Write(h, {0x54});
    Write(h, {0x54});
    return WaitPin(h, false) >= 0;
  }
  // From the 0x2B write to the re-open.
  bool FinishEntry() {
    Write(h, {0x2B});
    // The result is only noted, so the re-open below happens even when the pin stays low and a
    // test can check what that open finds.
    const bool released = WaitPin(h, true) >= 0;
    FT_SetBitMode(h, 0, 0);
    FT_Close(h);
    h = OpenIndex(0);
    return released;
  }
  // A failed ASSERT_ returns from this helper alone; the calling test goes on.
  void Enter() {
    ASSERT_TRUE(RequestEntry());
    ASSERT_TRUE(FinishEntry());
    ASSERT_EQ(qlsim_in_bootloader(0), 1);
  }
  // An empty result means that the device did not answer.
  Bytes Exchange(Bytes frame) {
    Write(h, frame);
    return ReadAll(h);
  }
  FT_HANDLE h = nullptr;
};

Bytes WriteBlock(uint32_t addr, const Bytes& data) {
  // The fourth byte counts what follows it: two command bytes, four address bytes and the data. It
  // is a single byte, so a block can hold at most 249 data bytes.
  Bytes f{0x04, 0x05, 0x00, static_cast<uint8_t>(data.size() + 6), 0x00, 0x04};
  // Most significant byte first: 0x100 goes out as 00 00 01 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(addr >> (24 - 8 * i)));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes ReadBlock(uint32_t addr, uint8_t count) {
  // Length 7 is two command bytes, four address bytes and the count.
  Bytes f{0x04, 0x05, 0x00, 0x07, 0x00, 0x07};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(addr >> (24 - 8 * i)));
  f.push_back(count);
  return f;
}

// Commands without arguments have length 2. The last byte tells them apart and comes back as the
// fourth byte of a reply.
const Bytes kErase{0x04, 0x05, 0x00, 0x02, 0x00, 0x05};
const Bytes kVersion{0x04, 0x05, 0x00, 0x02, 0x00, 0x06};
const Bytes kLeave{0x04, 0x05, 0x00, 0x02, 0x00, 0x08};

TEST_F(SimBootloader, HandshakeMovesBit7AfterThePinDelay) {
  h = OpenIndex(0);
  FT_SetBitMode(h, 0x7F, 0xFF);
  EXPECT_EQ(Pins(h) & 0x80, 0x80);
  Write(h, {0x54});
  Write(h, {0x54});
  // Holds only while the pin delay, 20 ms by default, is still running: 0x54 with bit 7 set is
  // 0xD4.
  EXPECT_EQ(Pins(h), 0xD4);  // outputs read back 0x54, bit 7 still high
  const long low = WaitPin(h, false);
  // Below the 20 ms delay because part of it has passed before WaitPin starts its clock. A
  // time-out, -1, fails here too.
  EXPECT_GE(low, 15);
  EXPECT_LE(low, 200);
  Write(h, {0x2B});
  // The release is delayed like the drop, so right after 0x2B the pin is still low.
  EXPECT_EQ(Pins(h) & 0x80, 0);
  const long high = WaitPin(h, true);
  EXPECT_GE(high, 15);
  FT_SetBitMode(h, 0, 0);
  EXPECT_EQ(qlsim_in_bootloader(0), 0);  // only the next open finds the bootloader
  FT_Close(h);
  h = OpenIndex(0);
  EXPECT_EQ(qlsim_in_bootloader(0), 1);
}

TEST_F(SimBootloader, PinDelayZeroShowsAtTheFirstPoll) {
  qlsim_pin_delay(0, 0);
  h = OpenIndex(0);
  FT_SetBitMode(h, 0x7F, 0xFF);
  Write(h, {0x54});
  Write(h, {0x54});
  // A single poll, not WaitPin, since with no delay the very first look must find the pin low.
  EXPECT_EQ(Pins(h) & 0x80, 0);
}

TEST_F(SimBootloader, OnlyTheWholeHandshakeEntersTheBootloader) {
  // Writes outside the handshake's bit mode, and a multi-byte write between the entry bytes.
  h = OpenIndex(0);
  FT_SetBitMode(h, 0xFF, 0x01);
  Write(h, {0x54});
  Write(h, {0x54});
  EXPECT_EQ(WaitPin(h, false), -1);
  FT_SetBitMode(h, 0x7F, 0xFF);
  Write(h, {0x54});
  // This write breaks the sequence: the single bytes before and after it do not add up to the two
  // that are needed.
  Write(h, {0x54, 0x54});
  Write(h, {0x54});
  EXPECT_EQ(WaitPin(h, false), -1);
  FT_Close(h);

  // Leaving bit mode before the pin is released again.
  qlsim_reset();
  ASSERT_TRUE(RequestEntry());
  // Bit 7 is low by now, but without the 0x2B write leaving bit mode does not ask for the
  // bootloader.
  FT_SetBitMode(h, 0, 0);
  FT_Close(h);
  h = OpenIndex(0);
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

TEST_F(SimBootloader, PinFaultsStopTheHandshake) {
  qlsim_boot_fault(0, QLSIM_BOOT_PIN_NEVER_LOW, 0);
  EXPECT_FALSE(RequestEntry());
  FT_Close(h);

  qlsim_reset();
  qlsim_boot_fault(0, QLSIM_BOOT_PIN_NEVER_HIGH, 0);
  ASSERT_TRUE(RequestEntry());
  // The pin wait times out, yet FinishEntry still re-opens the device, so the next check covers a
  // real open.
  EXPECT_FALSE(FinishEntry());
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

TEST_F(SimBootloader, UpdateRoundTripThenTheFirmwareAnswersAgain) {
  Enter();
  // The same frame gets an answer at the end of this test, once the bootloader has been left.
  EXPECT_EQ(Exchange(Frame({0x32, 0xA2})), Bytes{});  // no link protocol in the bootloader
  EXPECT_EQ(Exchange(kErase), (Bytes{0x04, 0x05, 0x00, 0x05, 0x01}));
  Bytes image(300);
  // The pattern repeats only after 256 bytes, so a block stored at the wrong offset would show in
  // the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  // Two blocks: 182 bytes at 0x100, then the remaining 118 at 0x1B6.
  for (size_t at = 0; at < image.size(); at += 182) {
    const Bytes block(image.begin() + at, image.begin() + std::min(at + 182, image.size()));
    EXPECT_EQ(Exchange(WriteBlock(0x100 + static_cast<uint32_t>(at), block)),
              (Bytes{0x04, 0x05, 0x00, 0x04, 0x01}));
  }
  Bytes flash(image.size());
  qlsim_flash_read(0, 0x100, flash.data(), static_cast<uint32_t>(flash.size()));
  EXPECT_EQ(flash, image);
  // 188 bytes run 6 bytes into the second block, so the read crosses a block border. The reply
  // adds a four-byte header, hence 192.
  const Bytes reply = Exchange(ReadBlock(0x100, 188));
  ASSERT_EQ(reply.size(), 192u);
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), Bytes(image.begin(), image.begin() + 188));
  EXPECT_EQ(Exchange(ReadBlock(0x100, 0)), (Bytes{0x04, 0x05, 0x00, 0x07}));

  const uint8_t version[4] = {9, 8, 7, 6};
  qlsim_boot_version_set(0, version);
  EXPECT_EQ(Exchange(kVersion), (Bytes{0x04, 0x05, 0x00, 0x06, 9, 8, 7, 6}));

  // Leaving has no reply and takes effect at once, on the same handle and without a re-open.
  EXPECT_EQ(Exchange(kLeave), Bytes{});
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
  EXPECT_EQ(Exchange(Frame({0x32, 0xA2})), Frame({0x33, 0xA2, 1, 7}));
}

TEST_F(SimBootloader, WritesOutsideTheFlashAreRefused) {
  Enter();
  const uint32_t end = qlsim_flash_base() + qlsim_flash_size();
  // The flash ends at 0x10000. Four bytes at end - 4 just fit, while at end - 3 they run over by
  // one. 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and must still be refused. An empty write
  // passes at the base but not at the end.
  const struct {
    uint32_t addr;
    size_t n;
    uint8_t ack;
  } cases[] = {{0x100, 0, 1},   {0xFF, 1, 0},       {end - 4, 4, 1},
               {end - 3, 4, 0}, {0xFFFFFFFF, 1, 0}, {end, 0, 0}};
  for (const auto& c : cases) {
    const Bytes reply = Exchange(WriteBlock(c.addr, Bytes(c.n, 0x00)));
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[4], c.ack) << std::hex << c.addr << " " << c.n;
  }
  uint8_t before = 0;
  // The refused write carried 0x00 and `before` starts at 0, so 0xFF shows that nothing was stored
  // below the flash.
  qlsim_flash_read(0, 0xFF, &before, 1);
  EXPECT_EQ(before, 0xFF);
}

TEST_F(SimBootloader, ReplyFaultsReachEveryErrorPath) {
  Enter();
  qlsim_boot_fault(0, QLSIM_BOOT_NO_ANSWER, 0);
  EXPECT_EQ(Exchange(kErase), Bytes{});
  EXPECT_EQ(Exchange(kVersion), Bytes{});
  // The parameter is the length replies are cut to; both replies below would be 8 bytes long.
  qlsim_boot_fault(0, QLSIM_BOOT_SHORT, 7);
  EXPECT_EQ(Exchange(kVersion).size(), 7u);
  EXPECT_EQ(Exchange(ReadBlock(0x100, 4)).size(), 7u);
  qlsim_boot_fault(0, QLSIM_BOOT_BAD_ACK, 2);
  EXPECT_EQ(Exchange(kErase), (Bytes{0x04, 0x05, 0x00, 0x05, 0x02}));
  // Only the acknowledgement is spoiled. The bytes are stored all the same, and the reads below
  // rely on them.
  EXPECT_EQ(Exchange(WriteBlock(0x100, {1, 2, 3})), (Bytes{0x04, 0x05, 0x00, 0x04, 0x02}));
  qlsim_boot_fault(0, QLSIM_BOOT_CORRUPT, 0);
  const Bytes corrupt = Exchange(ReadBlock(0x100, 3));
  ASSERT_EQ(corrupt.size(), 7u);
  EXPECT_NE(Bytes(corrupt.begin() + 4, corrupt.end()), (Bytes{1, 2, 3}));
  qlsim_boot_fault(0, QLSIM_BOOT_OK, 0);
  // The right bytes come back without another write, so the corruption touched the reply and not
  // the flash.
  EXPECT_EQ(Exchange(ReadBlock(0x100, 3)), (Bytes{0x04, 0x05, 0x00, 0x07, 1, 2, 3}));
}

TEST_F(SimBootloader, ReadsRecordTheTimeOutInForce) {
  Enter();
  FT_SetTimeouts(h, 30000, 30000);
  Write(h, kErase);
  uint8_t reply[5];
  uint32_t got = 0;
  // Cleared after the write, so that the first read is call 0, FT_SetTimeouts call 1 and the
  // second read call 2.
  qlsim_clear_log();
  FT_Read(h, reply, 5, &got);
  FT_SetTimeouts(h, 2000, 2000);
  FT_Read(h, reply, 5, &got);  // nothing left: completes at once with 0
  qlsim_call c{};
  ASSERT_EQ(qlsim_call_get(0, &c), 0);
  EXPECT_EQ(c.readTimeout, 30000u);
  // args[1] holds the bytes delivered, not those asked for: both reads ask for 5, and the second
  // gets 0.
  EXPECT_EQ(c.args[1], 5u);
  ASSERT_EQ(qlsim_call_get(2, &c), 0);
  EXPECT_EQ(c.readTimeout, 2000u);
  EXPECT_EQ(c.args[1], 0u);
}

TEST_F(SimBootloader, PowerCycleReturnsToTheFirmwareAndKeepsTheFlash) {
  Enter();
  Exchange(WriteBlock(0x200, {0xAB}));
  qlsim_power_cycle(0);
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
  uint8_t b = 0;
  qlsim_flash_read(0, 0x200, &b, 1);
  EXPECT_EQ(b, 0xAB);
  // The handle opened before the power cycle still works, now with the firmware answering.
  EXPECT_EQ(Exchange(Frame({0x32, 0xA2})), Frame({0x33, 0xA2, 1, 7}));
}

}  // namespace
