// The monitor's pure parts: who may use it, and what it folds from the frame stream.
#include "monitor_state.h"

#include <gtest/gtest.h>

#include "monitor_gate.h"

namespace qlcli::monitor {
namespace {

// Exercises the monitor's logic in memory, with no server and no adapter. Check gets ready-made
// request fields, and each state test feeds its own BusState with frames built here, then reads
// back rows, updates, the trace or the record. Frame times are plain microsecond numbers chosen by
// the test, which makes periods and change times exact. A Cursor holds how far one page has got,
// so two cursors on one BusState receive different updates.
CanFrame Frame(uint32_t id, std::initializer_list<uint8_t> bytes, bool extended = false) {
  CanFrame frame;
  frame.id = id;
  frame.extended = extended;
  frame.dlc = static_cast<uint8_t>(bytes.size());
  // std::copy does not check for room, so the list may be no longer than frame.data.
  std::copy(bytes.begin(), bytes.end(), frame.data.begin());
  return frame;
}

TEST(MonitorGate, RefusesForeignHostsOriginsAndMissingTokens) {
  Gate loopback{"secret", "qlcan-monitor-8080", "127.0.0.1", 8080};
  Gate everywhere{"secret", "qlcan-monitor-8080", "0.0.0.0", 8080};
  Gate open{"", "qlcan-monitor-8080", "127.0.0.1", 8080};
  // An absent origin is a case of its own: it is let through, while the literal text "null" in the
  // table is refused.
  const std::optional<std::string_view> none;
  struct Case {
    const Gate* gate;
    const char* host;
    std::optional<std::string_view> origin;
    const char* query;
    const char* cookie;
    Verdict verdict;
  } cases[] = {
      {&loopback, "127.0.0.1:8080", none, "", "secret", Verdict::kAllow},
      {&loopback, "127.0.0.1:8080", none, "secret", "", Verdict::kAllowSetCookie},
      {&loopback, "localhost:8080", none, "", "secret", Verdict::kAllow},
      {&loopback, "127.0.0.1:8080", none, "", "", Verdict::kNoToken},
      {&loopback, "127.0.0.1:8080", none, "secreT", "secre", Verdict::kNoToken},
      {&loopback, "127.0.0.1:8081", none, "", "secret", Verdict::kForeignHost},
      {&loopback, "127.0.0.1", none, "", "secret", Verdict::kForeignHost},
      {&loopback, "attacker.example:8080", none, "", "secret", Verdict::kForeignHost},
      {&loopback, "[::1]:8080", none, "", "secret", Verdict::kForeignHost},
      {&loopback, "127.0.0.1:8080", "http://127.0.0.1:8080", "", "secret", Verdict::kAllow},
      {&loopback, "127.0.0.1:8080", "http://localhost:8080", "", "secret", Verdict::kForeignOrigin},
      {&loopback, "127.0.0.1:8080", "null", "", "secret", Verdict::kForeignOrigin},
      {&loopback, "127.0.0.1:8080", "https://127.0.0.1:8080", "", "secret",
       Verdict::kForeignOrigin},
      // Listening on every address: the machine's addresses as numbers, never a name.
      {&everywhere, "192.168.1.20:8080", none, "", "secret", Verdict::kAllow},
      {&everywhere, "localhost:8080", none, "", "secret", Verdict::kForeignHost},
      {&everywhere, "rebound.example:8080", none, "", "secret", Verdict::kForeignHost},
      // Without a token the other checks still hold.
      {&open, "127.0.0.1:8080", none, "", "", Verdict::kAllow},
      {&open, "rebound.example:8080", none, "", "", Verdict::kForeignHost},
      {&open, "127.0.0.1:8080", "http://evil.example", "", "", Verdict::kForeignOrigin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(*c.gate, c.host, c.origin, c.query, c.cookie), c.verdict)
        << c.host << " origin " << (c.origin ? *c.origin : "-") << " query '" << c.query
        << "' cookie '" << c.cookie << "'";
  }
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.1.2.3"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("128.0.0.1"));
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(MonitorState, CountsPeriodsAndChangedBytes) {
  BusState bus("qlcan0", "QL000001");
  // 100 frames 10 ms apart, then kPeriodFrames frames 50 ms apart: the period is that of the
  // newest ones.
  int64_t t = 1'000'000;
  // t moves on after each Add, so the last frame is at 1,990,000 while t ends at 2,000,000. The
  // next loop adds 50,000 before its first Add, which leaves 60 ms between the two runs.
  for (int i = 0; i < 100; ++i, t += 10'000) bus.Add(Frame(0x123, {1, 2, 3}), t);
  // The pointer is taken once and read again after later Adds, so it has to follow the live row
  // and stay valid while frames with the same identifier come in.
  const Row* row = bus.Find(0x123);
  ASSERT_NE(row, nullptr);
  EXPECT_DOUBLE_EQ(row->PeriodMs(), 10.0);
  // These frames alone must fill the period window. If the 60 ms gap or an older frame still
  // counted, the result would not be exactly 50.
  for (std::size_t i = 0; i < kPeriodFrames; ++i) {
    t += 50'000;
    bus.Add(Frame(0x123, {1, 2, 3}), t);
  }
  EXPECT_EQ(row->count, 100u + kPeriodFrames);
  EXPECT_DOUBLE_EQ(row->PeriodMs(), 50.0);
  // Nothing changed so far; then byte 1 changes, then the frame grows by a byte.
  for (int64_t at : row->changedAt) EXPECT_EQ(at, 0);
  bus.Add(Frame(0x123, {1, 9, 3}), t + 1);
  EXPECT_EQ(row->changedAt[0], 0);
  EXPECT_EQ(row->changedAt[1], t + 1);
  EXPECT_EQ(row->changedAt[2], 0);
  // The added byte is 0, yet it is marked as changed: a byte that was not there before counts as
  // new whatever its value. Byte 1 keeps its earlier time because 9 stayed 9.
  bus.Add(Frame(0x123, {1, 9, 3, 0}), t + 2);
  EXPECT_EQ(row->changedAt[1], t + 1);
  EXPECT_EQ(row->changedAt[3], t + 2);
  // Standard and extended identifiers of one number are two rows.
  bus.Add(Frame(0x123, {}, true), t + 3);
  EXPECT_NE(bus.Find(0x123 | kExtendedFlag), nullptr);
  // 100 frames, the kPeriodFrames ones and the two changed ones make this row's count. The total
  // is one higher because it includes the extended frame.
  EXPECT_EQ(bus.Find(0x123)->count, 102u + kPeriodFrames);
  EXPECT_EQ(bus.Total(), 103u + kPeriodFrames);
  // A row without frames has no period, which a negative number tells apart from a real one.
  EXPECT_LT(Row{}.PeriodMs(), 0);
}

TEST(MonitorState, EachPageGetsWhatChangedSinceItsLastUpdate) {
  BusState bus("qlcan0", "QL000001");
  Cursor slow, fast;
  bus.Add(Frame(0x100, {1}), 1);
  bus.Add(Frame(0x200, {2}), 2);
  EXPECT_EQ(bus.Update(fast, 10, false)["rows"].size(), 2u);
  // Only 0x200 gets a frame after the fast page's first update, so 0x100 has to stay out of the
  // next one. The row carries the latest byte and the full count of 2, not the count since the
  // last update.
  bus.Add(Frame(0x200, {3}), 11);
  nlohmann::json update = bus.Update(fast, 20, false);
  ASSERT_EQ(update["rows"].size(), 1u);
  EXPECT_EQ(update["rows"][0]["id"], "200");
  EXPECT_EQ(update["rows"][0]["d"], "03");
  EXPECT_EQ(update["rows"][0]["c"], 2);
  EXPECT_EQ(bus.Update(fast, 30, false)["rows"].size(), 0u);
  // The slow page, at its first update, gets both rows as they are now.
  update = bus.Update(slow, 40, false);
  EXPECT_EQ(update["rows"].size(), 2u);
  EXPECT_EQ(update["status"]["total"], 3);
  // A filter in candump notation, or a part of a message name.
  bus.SetNames({{0x100, "EngineData"}});
  SetFilter(slow, "200:7FF");
  // No frame came in since the update at 40, so a row here shows that a new filter takes effect
  // without waiting for traffic.
  update = bus.Update(slow, 50, true);
  ASSERT_EQ(update["rows"].size(), 1u);
  EXPECT_EQ(update["rows"][0]["id"], "200");
  // Lower case finds "EngineData", so names are matched without regard to case. A filter of
  // blanks, further down, is no filter at all.
  SetFilter(slow, "engine");
  update = bus.Update(slow, 60, true);
  ASSERT_EQ(update["rows"].size(), 1u);
  EXPECT_EQ(update["rows"][0]["n"], "EngineData");
  SetFilter(slow, "  ");
  EXPECT_EQ(bus.Update(slow, 70, true)["rows"].size(), 2u);
}

TEST(MonitorState, TraceHandsOutTheNewestFramesAndCountsTheSkipped) {
  BusState bus("qlcan0", "QL000001");
  Cursor early;
  bus.Add(Frame(0x1, {0}), 0);
  EXPECT_EQ(bus.Update(early, 0, false)["trace"].size(), 1u);
  // Frame i is added at time i, so the first element of a trace entry tells which frame it is. If
  // kTracePerUpdate were 100, frames 151 to 250 would come and 150 would count as skipped.
  for (int i = 1; i <= 250; ++i) bus.Add(Frame(0x1, {static_cast<uint8_t>(i)}), i);
  // Behind by 250 frames: the newest kTracePerUpdate come, the rest count as skipped.
  nlohmann::json update = bus.Update(early, 300, false);
  ASSERT_EQ(update["trace"].size(), kTracePerUpdate);
  EXPECT_EQ(update["trace"].back()[0], 250);
  EXPECT_EQ(update["trace"].front()[0], 251 - static_cast<int>(kTracePerUpdate));
  EXPECT_EQ(update["status"]["skipped"], 250 - kTracePerUpdate);
  // A page that opens now starts with the newest frames and has skipped nothing.
  Cursor late;
  update = bus.Update(late, 300, false);
  EXPECT_EQ(update["trace"].size(), kTracePerUpdate);
  EXPECT_EQ(update["status"]["skipped"], 0);
}

TEST(MonitorState, RecordKeepsTheLastFramesOldestFirst) {
  BusState bus("qlcan0", "QL000001");
  const std::size_t extra = 5;
  // The last 5 frames push out those with times 0 to 4, so the record has to begin at 5.
  for (std::size_t i = 0; i < kRecordFrames + extra; ++i) {
    bus.Add(Frame(0x1, {}), static_cast<int64_t>(i));
  }
  std::vector<StoredFrame> record = bus.Record();
  ASSERT_EQ(record.size(), kRecordFrames);
  EXPECT_EQ(record.front().micros, static_cast<int64_t>(extra));
  EXPECT_EQ(record.back().micros, static_cast<int64_t>(kRecordFrames + extra - 1));
  // Steps of exactly one across the whole record would expose a wrong order where new frames took
  // the place of old ones.
  for (std::size_t i = 1; i < record.size(); ++i) {
    ASSERT_EQ(record[i].micros, record[i - 1].micros + 1) << i;
  }
  EXPECT_EQ(bus.Find(0x1)->count, kRecordFrames + extra);
}

TEST(MonitorState, TransmitFormFields) {
  struct Case {
    const char* id;
    bool extended;  // the form's Extended box
    const char* data;
    const char* dlc;
    const char* frame;  // the frame notation, or the start of the reason
  } cases[] = {
      {"123", false, "DE AD be.ef", "", "123#DEADBEEF"},
      {"7a", false, "", "", "07A#"},
      {"0x7FF", false, "01", "3", "7FF#010000"},
      // Without the box at most 3 digits and 7FF, as the frame notation takes them.
      {"800", false, "01", "", "ID: 1 to 3 hex digits, at most 7FF"},
      {"0123", false, "01", "", "ID: 1 to 3 hex digits, at most 7FF"},
      {"800", true, "01", "", "00000800#01"},
      {"1", true, "", "", "00000001#"},  // with it always extended, whatever the digits
      {"1FFFFFFF", true, "11", "", "1FFFFFFF#11"},
      {"20000000", true, "", "", "ID: at most 1FFFFFFF"},
      {"123456789", true, "", "", "ID: 1 to 8 hex digits"},
      {"", false, "01", "", "ID: 1 to 3 hex digits"},
      {"12G", false, "01", "", "ID: 1 to 3 hex digits"},
      {"123", false, "0", "", "Data: "},
      {"123", false, "010203040506070809", "", "Data: "},
      {"123", false, "0102", "1", "DLC: 1 is shorter than the 2 data bytes"},
      {"123", false, "", "9", "DLC: 0 to 8"},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<CanFrame> frame = FrameFromForm(c.id, c.data, c.dlc, c.extended, &why);
    std::string got = frame ? FormatFrame(*frame) : why;
    EXPECT_EQ(got.rfind(c.frame, 0), 0u)
        << c.id << (c.extended ? " extended " : " ") << c.data << " " << c.dlc << ": " << got;
  }
}

TEST(MonitorState, WireBitsCountTheFrameItsStuffingAndItsTrailer) {
  // Bits without stuffing: 47 + 8 per byte for a standard frame, 67 + 8 per byte for an
  // extended one; stuffing adds at most one bit per 4 of the stuffed part after the first.
  struct Case {
    CanFrame frame;
    uint32_t bare;
    uint32_t stuffable;
  } cases[] = {
      {Frame(0x555, {0x55, 0x55}), 47 + 16, 34 + 16},
      {Frame(0x000, {0, 0, 0, 0, 0, 0, 0, 0}), 47 + 64, 34 + 64},
      {Frame(0x7FF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 47 + 64, 34 + 64},
      {Frame(0x18FF0001, {0x11, 0x22, 0x33}, true), 67 + 24, 54 + 24},
      {Frame(0x0, {}, true), 67, 54},
  };
  for (const Case& c : cases) {
    uint32_t bits = WireBits(c.frame);
    EXPECT_GE(bits, c.bare) << FormatFrame(c.frame);
    EXPECT_LE(bits, c.bare + (c.stuffable - 1) / 4) << FormatFrame(c.frame);
  }
  // Runs of equal bits are stuffed. 0x000 with 8 zero bytes: start of frame, identifier, RTR,
  // IDE and r0 are 15 zeros (3 stuff bits), the DLC's 1 joins the third stuff bit, its 000 and
  // the 64 data zeros make 67 zeros (13 stuff bits): 16 before the CRC. 0x555 with alternating
  // data has none before its CRC.
  EXPECT_GE(WireBits(Frame(0x000, {0, 0, 0, 0, 0, 0, 0, 0})), 47u + 64u + 16u);
  EXPECT_LE(WireBits(Frame(0x555, {0x55, 0x55})), 47u + 16u + 3u);  // CRC-15: 15 bits, 3 at most

  // The load: 1,000 frames of 0x555 {55 55} in one second at 125 kbit/s.
  BusState bus("qlcan0", "QL000001");
  bus.SetBitrate(125000);
  uint32_t each = WireBits(Frame(0x555, {0x55, 0x55}));
  for (int i = 0; i < 1000; ++i) bus.Add(Frame(0x555, {0x55, 0x55}), 1'000'000 + i * 1000);
  bus.Roll(2'000'000);
  Cursor cursor;
  nlohmann::json status = bus.Update(cursor, 2'000'000, true)["status"];
  EXPECT_NEAR(status["load"].get<double>(), 1000.0 * each * 100 / 125000, 1e-9);
  BusState unknown("qlcan1", "QL000002");
  EXPECT_TRUE(unknown.Update(cursor, 0, true)["status"]["load"].is_null());
}

TEST(MonitorState, TraceGivesDirectionDeltaAndFollowsTheFilter) {
  BusState bus("qlcan0", "QL000001");
  bus.Add(Frame(0x100, {1}), 1000);
  bus.Add(Frame(0x200, {2}), 1500, true);
  bus.Add(Frame(0x100, {3}), 3500);
  Cursor all;
  nlohmann::json trace = bus.Update(all, 4000, false)["trace"];
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0][4], "Rx");
  EXPECT_TRUE(trace[0][5].is_null());  // the first of its identifier
  EXPECT_EQ(trace[1][4], "Tx");
  EXPECT_EQ(trace[2][5], 2500);  // to the previous frame of 100, not to 200's
  EXPECT_EQ(bus.Find(0x200)->txCount, 1u);
  Cursor filtered;
  SetFilter(filtered, "200:7FF");
  trace = bus.Update(filtered, 4000, false)["trace"];
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0][1], "200");
}

}  // namespace
}  // namespace qlcli::monitor
