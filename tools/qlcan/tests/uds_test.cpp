/*
 * Checks the UDS layer in two parts: turning codes and messages into text, and the client's timing
 * while it waits for an ECU. For the second part Bench joins a real isotp::Link to a scripted peer
 * over a fake clock, so a timeout can be checked to the exact microsecond. A script maps a request
 * to answers with delays counted from that request; Client::Request then returns a Reply with the
 * response, the number of pending answers and an error text that is empty on success.
 */
#include "uds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics_fakes.h"

namespace qlcli::uds {
namespace {

using Bytes = std::vector<uint8_t>;
using isotp::fakes::FakeClock;
using isotp::fakes::PeerPort;

TEST(UdsNames, DtcCodesAndStatusBits) {
  // The top two bits pick the letter and the next two the first digit: 0x92 starts with 10 and 01,
  // giving B1, then 234 follows. The low byte is appended only if it is not zero, hence "-AB" but
  // plain P0123.
  const struct {
    uint32_t dtc;
    const char* text;
  } codes[] = {{0x012300, "P0123"}, {0x4ABC00, "C0ABC"},    {0x9234AB, "B1234-AB"},
               {0xC00100, "U0001"}, {0xFFFFFF, "U3FFF-FF"}, {0x000000, "P0000"}};
  for (const auto& c : codes) EXPECT_EQ(DtcText(c.dtc), c.text);
  EXPECT_EQ(DtcStatusText(0x09), "testFailed confirmedDTC");
  EXPECT_EQ(DtcStatusText(0x80), "warningIndicatorRequested");
  EXPECT_EQ(DtcStatusText(0), "");
  EXPECT_EQ(NrcName(0x31), "requestOutOfRange");
  EXPECT_EQ(NrcName(0x78), "requestCorrectlyReceivedResponsePending");
  EXPECT_EQ(NrcName(0x7F), "serviceNotSupportedInActiveSession");
  EXPECT_EQ(NrcName(0x55), "NRC 0x55");
  // A response's identifier is the request's plus 0x40, so 0x62 must find the name of 0x22 and
  // 0xC5 that of 0x85.
  EXPECT_EQ(ServiceName(0x62), "ReadDataByIdentifier");
  EXPECT_EQ(ServiceName(0xC5), "ControlDTCSetting");
  EXPECT_EQ(DidName(0xF190), "VIN");
  EXPECT_EQ(DidName(0xF18C), "ECU serial number");
}

TEST(UdsDecode, RequestsAndResponsesDescribed) {
  const struct {
    Bytes bytes;
    Bytes request;
    const char* text;
  } cases[] = {
      {{0x10, 0x03}, {}, "DiagnosticSessionControl 03"},
      {{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4},
       {},
       "DiagnosticSessionControl response 03 00 32 01 F4"},
      {{0x11, 0x81}, {}, "ECUReset 01 (no positive response)"},
      {{0x22, 0xF1, 0x90, 0xF1, 0x8C}, {}, "ReadDataByIdentifier F190 VIN F18C ECU serial number"},
      {{0x62, 0xF1, 0x90, 'W', 'V', 'W', 0x00},
       {},
       "ReadDataByIdentifier response F190 VIN \"WVW\""},
      {{0x62, 0xF1, 0x90, 'A', 'B', 0xF1, 0x8C, '1', '2'},
       {0x22, 0xF1, 0x90, 0xF1, 0x8C},
       "ReadDataByIdentifier response F190 VIN \"AB\" F18C ECU serial number \"12\""},
      {{0x62, 0x01, 0x23, 0x00, 0xFF}, {}, "ReadDataByIdentifier response 0123 00 FF"},
      {{0x2E, 0xF1, 0x98, 'T', '1'},
       {},
       "WriteDataByIdentifier F198 repair shop code or tester "
       "serial number \"T1\""},
      {{0x19, 0x02, 0x08}, {}, "ReadDTCInformation 02 mask 08"},
      {{0x59, 0x01, 0xFF, 0x01, 0x00, 0x02}, {}, "ReadDTCInformation response 01 mask FF count 2"},
      {{0x59, 0x02, 0xFF, 0x01, 0x23, 0x00, 0x09, 0xC0, 0x01, 0x00, 0x24},
       {},
       "ReadDTCInformation response 02 mask FF P0123 [testFailed confirmedDTC] U0001 "
       "[pendingDTC testFailedSinceLastClear]"},
      {{0x59, 0x02, 0xFF, 0x01, 0x23},
       {},
       "ReadDTCInformation response 02 mask FF (malformed: a "
       "DTC record is cut short)"},
      {{0x14, 0xFF, 0xFF, 0xFF}, {}, "ClearDiagnosticInformation group FFFFFF"},
      {{0x31, 0x01, 0x02, 0x03, 0xAA}, {}, "RoutineControl 01 routine 0203 AA"},
      {{0x71, 0x03, 0x02, 0x03, 0x00}, {}, "RoutineControl response 03 routine 0203 00"},
      {{0x3E, 0x80}, {}, "TesterPresent 00 (no positive response)"},
      {{0x7F, 0x22, 0x31},
       {},
       "negative response to ReadDataByIdentifier: requestOutOfRange (0x31)"},
      {{0x7F, 0x22},
       {},
       "negative response to ReadDataByIdentifier (a negative response has three "
       "bytes)"},
      {{0xBA, 0x01}, {}, "service 0xBA 01"},
  };
  for (const auto& c : cases) {
    // A ReadDataByIdentifier response carries no lengths. Only the request's identifiers show that
    // in 62 F190 "AB" F18C "12" a second record starts at F1 8C, so the row with two records
    // supplies its request.
    Message message = c.request.empty() ? Decode(c.bytes) : DecodeResponse(c.bytes, c.request);
    EXPECT_EQ(Describe(message), c.text);
  }
}

// An ECU behind ISO-TP at exact times: answers as `script` says.
struct Bench {
  // `script` is a plain function pointer, so the lambdas passed in cannot capture anything.
  explicit Bench(PeerPort::Answers (*script)(const Bytes&)) : port(clock, EcuOptions()) {
    port.answer = script;
  }
  static isotp::Options TesterOptions() {
    isotp::Options options;
    options.tx = {0x7E0, false, {}};
    options.rx = {0x7E8, false, {}};
    return options;
  }
  // Mirrors TesterOptions: each side sends on the identifier the other one receives.
  static isotp::Options EcuOptions() {
    isotp::Options options;
    options.tx = {0x7E8, false, {}};
    options.rx = {0x7E0, false, {}};
    return options;
  }
  // The order of these members matters: they are built as declared, and the port uses the clock
  // while the link uses both.
  FakeClock clock;
  PeerPort port;
  isotp::Link link{TesterOptions(), port, clock};
};

// The clock counts microseconds.
constexpr int64_t kMs = 1000;

TEST(UdsClient, WaitsOutResponsePendingUpToP2Star) {
  Bench bench([](const Bytes& request) {
    if (request[0] == 0x31) {
      // Answers come at 10, 910 and 1810 ms. The total exceeds P2* of 1000 ms but each gap is 900
      // ms, so this passes only if a pending answer restarts the wait.
      return PeerPort::Answers{{10 * kMs, {0x7F, 0x31, 0x78}},
                               {10 * kMs + 900 * kMs, {0x7F, 0x31, 0x78}},
                               {10 * kMs + 1800 * kMs, {0x71, 0x01, 0x02, 0x00}}};
    }
    // A pending that is never followed.
    return PeerPort::Answers{{10 * kMs, {0x7F, request[0], 0x78}}};
  });
  Timing timing;
  timing.p2Ms = 50;
  timing.p2StarMs = 1000;
  Client client(bench.link, timing);
  Reply reply = client.Request(Bytes{0x31, 0x01, 0x02, 0x00});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.pending, 2u);
  EXPECT_EQ(reply.response, (Bytes{0x71, 0x01, 0x02, 0x00}));

  int64_t start = bench.clock.now;
  reply = client.Request(Bytes{0x22, 0xF1, 0x90});
  EXPECT_EQ(reply.error, "no response within 1000 ms after \"response pending\" (P2*)");
  EXPECT_EQ(bench.clock.now - start, 10 * kMs + 1000 * kMs);
}

TEST(UdsClient, P2BoundsTheFirstAnswerAndSuppressionNeedsNone) {
  Bench bench([](const Bytes& request) {
    // 49 and 51 ms lie on either side of the default P2 of 50 ms.
    if (request[0] == 0x10) return PeerPort::Answers{{49 * kMs, {0x50, 0x03}}};
    if (request[0] == 0x11) return PeerPort::Answers{{51 * kMs, {0x51, 0x01}}};
    if (request[0] == 0x14) return PeerPort::Answers{{5 * kMs, {0x7F, 0x14, 0x22}}};
    return PeerPort::Answers{};
  });
  Client client(bench.link, Timing{});
  EXPECT_EQ(client.Request(Bytes{0x10, 0x03}).response, (Bytes{0x50, 0x03}));
  Reply late = client.Request(Bytes{0x11, 0x01});
  EXPECT_EQ(late.error, "no response within 50 ms (P2)");
  // The late answer to the reset is not taken for the next request's.
  Reply negative = client.Request(Bytes{0x14, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(negative.response, (Bytes{0x7F, 0x14, 0x22}));
  Reply suppressed = client.Request(Bytes{0x3E, 0x80});
  // Bit 7 of the second byte asks for no positive response, so silence counts as success here.
  EXPECT_EQ(suppressed.error, "");
  EXPECT_TRUE(suppressed.response.empty());
}

TEST(UdsClient, TesterPresentKeepsGoingWhileARequestWaits) {
  Bench bench([](const Bytes& request) {
    if (request[0] == 0x3E) return PeerPort::Answers{};
    // The pending at 10 ms extends the wait to 5010 ms and the answer ends it at 4500 ms, leaving
    // room for keep-alives at 2000 and 4000 ms but not at 6000.
    return PeerPort::Answers{{10 * kMs, {0x7F, 0x31, 0x78}},
                             {4500 * kMs, {0x71, 0x01, 0xAB, 0xCD}}};
  });
  Timing timing;
  timing.p2StarMs = 5000;
  timing.testerPresentMs = 2000;
  Client client(bench.link, timing);
  int64_t start = bench.clock.now;
  Reply reply = client.Request(Bytes{0x31, 0x01, 0xAB, 0xCD});
  EXPECT_EQ(reply.error, "");
  std::vector<int64_t> keepAlive;
  for (const Bytes& request : bench.port.requests) {
    // Only the number of entries counts; the times are taken from the sent frames below.
    if (request == Bytes{0x3E, 0x80}) keepAlive.push_back(0);
  }
  std::vector<int64_t> at;
  for (const auto& sent : bench.port.sent) {
    // 0x02 is the ISO-TP single-frame header for two bytes, followed by the TesterPresent service.
    if (sent.frame.data[0] == 0x02 && sent.frame.data[1] == 0x3E) at.push_back(sent.at - start);
  }
  EXPECT_EQ(keepAlive.size(), 2u);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], 2000 * kMs);
  EXPECT_EQ(at[1], 4000 * kMs);
}

TEST(UdsClient, TransferFailuresAreNamed) {
  Bench bench([](const Bytes&) { return PeerPort::Answers{}; });
  Client client(bench.link, Timing{});
  EXPECT_EQ(client.Request(Bytes{}).error, "an empty request");
  // One byte more than the 4095 that the link accepts.
  Bytes tooLong(4096, 0x2E);
  EXPECT_NE(client.Request(tooLong).error.find("cannot be sent: 1 to 4095 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace qlcli::uds
