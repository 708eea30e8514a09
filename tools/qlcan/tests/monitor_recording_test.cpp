// The monitor's recordings: the state at any moment as the live table would have it after the
// same frames, found through the index.
#include "monitor_recording.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "candump_text.h"
#include "monitor_state.h"

namespace qlcli::monitor {
namespace {

// Recordings are built in memory from candump text, one string per file, and their lookups are
// then compared with hand-worked values or with a live BusState fed the same frames. Load adds
// each string in turn under the names file0, file1 and so on, which later show up in Problems(),
// and calls Finish once after the last Add; the tests query only the finished recording. It uses
// EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
Recording Load(const std::vector<std::string>& files) {
  Recording recording;
  for (std::size_t i = 0; i < files.size(); ++i) {
    logs::StringSource source(files[i]);
    auto reader = logs::MakeCandumpReader(source, false);
    std::string why;
    EXPECT_TRUE(recording.Add(*reader, "file" + std::to_string(i), &why)) << why;
  }
  recording.Finish();
  return recording;
}

TEST(MonitorRecording, FilesAreMergedInTimeOrderAndFoundByTime) {
  Recording r = Load({"(1.000000) can0 123#01\n(3.000000) can0 123#03\n",
                      "(2.000000) can1 456#02\nhello\n(3.000000) can1 456#04\n"});
  ASSERT_EQ(r.Size(), 4u);
  EXPECT_EQ(r.At(0).micros, 1000000);
  EXPECT_EQ(r.At(1).id, 0x456u);
  // Equal times keep the order of the files.
  EXPECT_EQ(r.At(2).id, 0x123u);
  EXPECT_EQ(r.At(3).id, 0x456u);
  // PositionAt gives the number of frames at or before a time, not an index: just before the first
  // frame it is 0, and at 3000000 it is 4 because both frames of that time count.
  EXPECT_EQ(r.PositionAt(999999), 0u);
  EXPECT_EQ(r.PositionAt(1000000), 1u);
  EXPECT_EQ(r.PositionAt(2999999), 2u);
  EXPECT_EQ(r.PositionAt(3000000), 4u);
  EXPECT_EQ(r.Unreadable(), 1u);
  ASSERT_EQ(r.Problems().size(), 1u);
  EXPECT_EQ(r.Problems()[0].file, "file1");
  EXPECT_EQ(r.Problems()[0].line, 2u);
}

// At every cut of a random recording the index gives the table the live state has after the
// same frames: counts, latest data, period and when each byte changed.
TEST(MonitorRecording, TheTableAtEveryMomentIsTheLiveTableAfterTheSameFrames) {
  // The fixed seed gives the same log on each run, so a failing cut can be reproduced.
  std::mt19937 random(7);
  std::string log;
  int64_t micros = 1700000000000000;
  const uint32_t ids[] = {0x100, 0x101, 0x7FF, 0x18FF0001};
  for (int i = 0; i < 3000; ++i) {
    // Each step is at least 1 microsecond, so no two frames share a time and the merge cannot
    // reorder them.
    micros += 1 + random() % 5000;
    uint32_t id = ids[random() % 4];
    // Lengths run from 6 to 8, so bytes 6 and 7 come and go between frames of one identifier.
    int length = static_cast<int>(random() % 3) + 6;  // lengths change now and then
    char line[96];
    int n = std::snprintf(line, sizeof line, "(%lld.%06lld) can0 %s#",
                          static_cast<long long>(micros / 1000000),
                          static_cast<long long>(micros % 1000000),
                          id > 0x7FF ? "18FF0001"
                                     : (id == 0x100   ? "100"
                                        : id == 0x101 ? "101"
                                                      : "7FF"));
    log.append(line, static_cast<std::size_t>(n));
    for (int b = 0; b < length; ++b) {
      // Byte 0 counts, byte 1 changes rarely, the rest at random.
      int value = b == 0 ? i & 0xFF : b == 1 ? (i / 700) & 0xFF : static_cast<int>(random() % 3);
      std::snprintf(line, sizeof line, "%02X", value);
      log += line;
    }
    log += '\n';
  }
  Recording r = Load({log});
  ASSERT_EQ(r.Size(), 3000u);
  BusState live("qlcan0", "");
  std::size_t position = 0;
  // The cuts must ascend: live and position carry over from one cut to the next, and only the
  // frames in between are added.
  for (std::size_t cut : {1u, 2u, 17u, 64u, 65u, 1000u, 2999u, 3000u}) {
    for (; position < cut; ++position) {
      const RecordedFrame& f = r.At(position);
      CanFrame frame;
      frame.id = f.id;
      frame.extended = f.Extended();
      frame.dlc = f.dlc;
      std::span<const uint8_t> data = r.DataOf(f);
      std::copy(data.begin(), data.end(), frame.data.begin());
      live.Add(frame, f.micros);
    }
    std::vector<RecordedRow> table = r.TableAt(cut);
    std::size_t seen = 0;
    for (uint32_t id : ids) {
      // Bit 31 marks an extended identifier in the key, so 0x18FF0001 is looked up as 0x98FF0001.
      uint32_t key = id > 0x7FF ? id | 0x80000000u : id;
      const Row* row = live.Find(key);
      RecordedRow at = r.RowAt(key, cut);
      // At the early cuts some identifiers have not occurred yet: the live state has no row, while
      // RowAt still answers, with a count of 0.
      if (row == nullptr) {
        EXPECT_EQ(at.count, 0u);
        continue;
      }
      ++seen;
      SCOPED_TRACE("cut " + std::to_string(cut) + " id " + std::to_string(id));
      EXPECT_EQ(at.count, row->count);
      EXPECT_DOUBLE_EQ(at.periodMs, row->PeriodMs());
      // at.last is a position in the recording, so the time is fetched through At.
      EXPECT_EQ(r.At(at.last).micros, row->lastMicros);
      // Only bytes the latest frame holds are compared; after an 8-byte frame followed by a 6-byte
      // one, bytes 6 and 7 are left out.
      for (std::size_t b = 0; b < std::min<std::size_t>(row->last.dlc, 8); ++b) {
        EXPECT_EQ(at.changedAt[b], row->changedAt[b]) << "byte " << b;
      }
    }
    EXPECT_EQ(table.size(), seen);
  }
}

TEST(MonitorRecording, BitFlipsCountChangesBetweenConsecutiveFramesOfOneIdentifier) {
  Recording r =
      Load({"(1.0) can0 123#0080\n(2.0) can0 123#0180\n(2.5) can0 321#FF\n"
            "(3.0) can0 123#0000\n(4.0) can0 123#01\n"});
  // Counters run from the top bit of byte 0: index = 8 * byte + 7 - bit. The 321#FF frame in
  // between must not disturb the count for 123.
  std::array<uint32_t, 64> flips = r.FlipsAt(0x123, r.Size());
  std::array<uint32_t, 64> expected{};
  expected[7] = 3;  // byte 0, bit 0: 00 -> 01 -> 00 -> 01
  expected[8] = 1;  // byte 1, bit 7: 80 -> 80 -> 00, then gone with the length (read as 0)
  EXPECT_EQ(flips, expected);
  // Up to the second frame only: one change.
  flips = r.FlipsAt(0x123, 2);
  expected = {};
  expected[7] = 1;
  EXPECT_EQ(flips, expected);
}

TEST(MonitorRecording, ASelectionIsWrittenBackWithWhatTheFileHeld) {
  Recording r =
      Load({"(1.000000) can0 123#01 T\n(2.000000) can1 18FF0001#R\n"
            "(3.000000) vcan7 7FF#1122334455667788_C\n(4.000000) can0 456##1AABB\n"});
  logs::StringSink sink;
  auto writer = logs::MakeCandumpWriter(sink);
  std::vector<IdFilter> none;
  // Both ends of the range are included, so the frames at exactly 2 s and 4 s are written, and an
  // empty filter list lets every identifier through.
  EXPECT_EQ(r.Write(*writer, 2000000, 4000000, none), 3u);
  EXPECT_EQ(
      sink.Bytes(),
      "(0000000002.000000) can1 18FF0001#R\n(0000000003.000000) vcan7 7FF#1122334455667788_C\n"
      "(0000000004.000000) can0 456##1AABB\n");
  logs::StringSink filtered;
  auto second = logs::MakeCandumpWriter(filtered);
  std::vector<IdFilter> filters;
  std::string why;
  ASSERT_TRUE(ParseFilters("123:7FF", &filters, &why)) << why;
  // The range covers all four frames, so the filter alone reduces the result to one.
  EXPECT_EQ(r.Write(*second, 0, 10000000, filters), 1u);
  EXPECT_EQ(filtered.Bytes(), "(0000000001.000000) can0 123#01 T\n");
}

}  // namespace
}  // namespace qlcli::monitor
