// A recording at a cursor: the view the page gets equals the live bus's update after the same
// frames (rows and trace, with the filter), and logs open in whatever format they come in.
#include "monitor_playback.h"

#include <gtest/gtest.h>

#include <string>

#include "candump_text.h"
#include "log_formats.h"

namespace qlcli::monitor {
namespace {

// Builds a fixed log of 900 frames, loads it as a Recording and compares the recording's view at a
// cut with what a live bus reports after the same frames. The log has rising times, four
// identifiers in turn and data of three or four bytes, so rows and trace keep changing. For each
// filter and cut a fresh BusState is fed frame by frame, while RecordingView gets the recording
// and the cut; their JSON is then compared. The second test loads small logs by name or content
// and checks the reason given for refused ones.
std::string Log() {
  std::string log;
  int64_t micros = 1700000000000000;
  const char* ids[] = {"100", "101", "7FF", "18FF0001"};
  for (int i = 0; i < 900; ++i) {
    micros += 1000 + (i * 37) % 4000;
    char line[96];
    std::snprintf(line, sizeof line, "(%lld.%06lld) can0 %s#%02X%02X00%s\n",
                  static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000), ids[(i * 7) % 4], i & 0xFF,
                  (i / 50) & 0xFF, i % 5 == 0 ? "01" : "");
    log += line;
  }
  return log;
}

TEST(MonitorPlayback, TheViewAtACursorIsTheLiveUpdateAfterTheSameFrames) {
  std::string log = Log();
  Recording r;
  std::string why;
  ASSERT_TRUE(LoadLog(r, "drive.log", log, &why)) << why;
  ASSERT_EQ(r.Size(), 900u);
  for (const char* filter : {"", "100:7FF,7FF:7FF", "18FF0001:1FFFFFFF"}) {
    // The cuts cover the first frame, a few frames, the middle, and the end with and without the
    // last frame. The first frame is 100, so at cut 1 the filter for 18FF0001 leaves an empty view
    // to compare.
    for (std::size_t cut : {1u, 5u, 250u, 899u, 900u}) {
      SCOPED_TRACE(std::string("filter '") + filter + "' cut " + std::to_string(cut));
      BusState live("qlcan0", "");
      for (std::size_t i = 0; i < cut; ++i) live.Add(FrameOf(r, r.At(i)), r.At(i).micros);
      Cursor liveCursor;
      // Each side has its own cursor with the same filter, so nothing stored in one can reach the
      // other.
      SetFilter(liveCursor, filter);
      nlohmann::json want = live.Update(liveCursor, r.At(cut - 1).micros, true);
      Cursor cursor;
      SetFilter(cursor, filter);
      nlohmann::json got = RecordingView(r, cut, cursor, {}, nullptr, nullptr);

      ASSERT_EQ(got["rows"].size(), want["rows"].size());
      // Finds a row by its key, as the order of the rows is not part of the comparison; a missing
      // key gives null, which the caller checks.
      auto byKey = [](const nlohmann::json& rows, uint32_t key) {
        for (const auto& row : rows) {
          if (row["k"] == key) return row;
        }
        return nlohmann::json();
      };
      for (const auto& row : got["rows"]) {
        nlohmann::json other = byKey(want["rows"], row["k"].get<uint32_t>());
        ASSERT_FALSE(other.is_null()) << row.dump();
        for (const char* field : {"id", "dlc", "d", "c", "l", "ch"}) {
          EXPECT_EQ(row[field], other[field]) << field << " of " << row["id"];
        }
        // A null "p" must be null on both sides and is handled apart, because get<double> throws
        // on null.
        if (other["p"].is_null()) {
          EXPECT_TRUE(row["p"].is_null());
        } else {
          EXPECT_DOUBLE_EQ(row["p"].get<double>(), other["p"].get<double>());
        }
      }
      // The trace: the newest frames that pass, oldest first, each with its delta. The live
      // bus filters the newest frames it keeps; a recording finds as many as a trace holds.
      std::size_t passing = 0;
      for (std::size_t i = 0; i < cut; ++i) {
        // Adds 1 for each frame that passes; an empty filter list lets every frame count.
        passing += liveCursor.filters.empty() || Passes(liveCursor.filters, FrameOf(r, r.At(i)));
      }
      ASSERT_EQ(got["trace"].size(), std::min(passing, kTracePerUpdate));
      // Must hold before the unsigned subtraction below, which would wrap around otherwise.
      ASSERT_LE(want["trace"].size(), got["trace"].size());
      // Lines up the newest ends: with 5 entries against 3 the offset is 2, and the last three are
      // compared.
      std::size_t offset = got["trace"].size() - want["trace"].size();
      for (std::size_t i = 0; i < want["trace"].size(); ++i) {
        for (std::size_t field = 0; field < 6; ++field) {
          EXPECT_EQ(got["trace"][offset + i][field], want["trace"][i][field]) << "frame " << i;
        }
      }
    }
  }
}

TEST(MonitorPlayback, LogsOpenByNameOrFirstBytesAndBadOnesSayWhy) {
  std::string text = "(1.000000) can0 123#01\n(2.000000) can0 456#0203\n";
  logs::StringSink sink;
  {
    // The block ends the writer's life after Finish and before the sink's bytes are used in the
    // cases.
    std::unique_ptr<logs::LogWriter> writer = logs::FormatByName("blf")->writer(sink);
    Recording source;
    std::string why;
    ASSERT_TRUE(LoadLog(source, "x.log", text, &why)) << why;
    source.Write(*writer, 0, INT64_MAX, {});
    writer->Finish();
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t frames;  // 0: refused
    const char* why;
  } cases[] = {
      {"drive.log", text, 2, ""},
      {"drive.blf", sink.Bytes(), 2, ""},
      {"no-extension", sink.Bytes(), 2, ""},  // a BLF known by its first bytes
      {"notes.txt", "hello\n", 0, "notes.txt holds no frame (line 1: "},
      {"cut.blf", sink.Bytes().substr(0, 40), 0, "cut.blf"},
      {"empty.log", "", 0, "empty.log holds no frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    std::string why;
    bool ok = LoadLog(r, c.name, c.bytes, &why);
    EXPECT_EQ(ok, c.frames > 0) << why;
    if (ok) {
      EXPECT_EQ(r.Size(), c.frames);
      // The second frame stands for the whole log: 2.000000 s is 2000000 us, whichever format it
      // came through.
      EXPECT_EQ(r.At(1).id, 0x456u);
      EXPECT_EQ(r.At(1).micros, 2000000);
    } else {
      // rfind from position 0 gives 0 just when the message starts with the expected text; the
      // rest of it is left open.
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
}

}  // namespace
}  // namespace qlcli::monitor
