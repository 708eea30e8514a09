/*
 * Checks the ISO-TP sender, receiver, link and reassembler by running frames through them and
 * comparing payloads, error texts and exact times in microseconds. Most transfer tests build two
 * mirrored option sets, hand them to a simulation that passes frames between a sender and a
 * receiver, and then examine the recorded wire and the results. A hook in that simulation can
 * drop, change or multiply frames, which is how faults are made. The link test instead runs over a
 * blocking port with a simulated peer, and the time-out and reassembler tests feed single frames
 * at chosen times. No test waits in real time, since each time is a number passed in or read from
 * a fake clock.
 */
#include "isotp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "diagnostics_fakes.h"

namespace qlcli::isotp {
namespace {

using fakes::FakeClock;
using fakes::PeerPort;
using fakes::Sent;

// Because 7 and 256 share no factor, the values repeat only after 256 bytes: 1, 8, 15 and so on.
// Neighbouring 7-byte pieces therefore differ, and a lost or swapped frame shows up when payloads
// are compared.
std::vector<uint8_t> Counting(std::size_t n) {
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// One end's options and the other's, mirrored.
struct Ends {
  Options tester;
  Options ecu;
};

// One end's transmit address is the other's receive address, and both directions carry the same
// address byte when there is one. An empty `pad` leaves frames unpadded. Tests adjust the
// remaining options on the returned value before building the ends from it.
Ends MakeEnds(bool extended29, std::optional<uint8_t> extAddress, std::optional<uint8_t> pad) {
  Ends ends;
  Address request{extended29 ? 0x18DA10F1u : 0x7E0u, extended29, extAddress};
  Address response{extended29 ? 0x18DAF110u : 0x7E8u, extended29, extAddress};
  ends.tester.tx = request;
  ends.tester.rx = response;
  ends.ecu.tx = response;
  ends.ecu.rx = request;
  ends.tester.pad = ends.ecu.pad = pad;
  return ends;
}

// What the wire does to a frame: delivers it, drops it, or hands on others instead.
using Tamper =
    std::function<std::vector<CanFrame>(const CanFrame& frame, bool fromSender, std::size_t index)>;

// `wire` records frames as they were sent, before any tampering, so a dropped frame still appears
// in it.
struct Outcome {
  std::vector<Sent> wire;
  Sender::State senderState;
  std::string senderError;
  std::vector<Receiver::Result> received;
};

// Runs one transfer between a sender and a receiver on a clock that jumps from one deadline to
// the next, so that every time is exact.
Outcome Transfer(const Options& senderOptions, const Options& receiverOptions,
                 const std::vector<uint8_t>& payload, Tamper tamper = {}) {
  Sender sender(senderOptions);
  Receiver receiver(receiverOptions);
  Outcome outcome;
  int64_t now = 0;
  std::vector<CanFrame> fromSender, fromReceiver;
  std::size_t index = 0;
  sender.Start(payload, now, fromSender);
  // The bound stops a test from hanging if the two ends keep setting deadlines without finishing.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool moved = false;
    // Frames are delivered at the moment they are sent, each to the other end.
    while (!fromSender.empty() || !fromReceiver.empty()) {
      moved = true;
      // Delivering a frame may append to either vector, so each pass works on its own copies and
      // leaves new frames for the next pass. The clear calls matter because a moved-from vector
      // has no guaranteed content.
      std::vector<CanFrame> a = std::move(fromSender), b = std::move(fromReceiver);
      fromSender.clear();
      fromReceiver.clear();
      for (const CanFrame& frame : a) {
        outcome.wire.push_back({now, frame, true});
        // An empty hook passes the frame through unchanged. `index` counts frames of both
        // directions together, in the order they are recorded.
        std::vector<CanFrame> delivered = tamper ? tamper(frame, true, index) : std::vector{frame};
        ++index;
        for (const CanFrame& f : delivered) receiver.OnFrame(f, now, fromReceiver);
      }
      for (const CanFrame& frame : b) {
        outcome.wire.push_back({now, frame, false});
        std::vector<CanFrame> delivered = tamper ? tamper(frame, false, index) : std::vector{frame};
        ++index;
        for (const CanFrame& f : delivered) sender.OnFrame(f, now, fromSender);
      }
    }
    // With nothing in flight, only a deadline can cause further progress. The earlier of the two
    // is taken, and if neither end has one the transfer is over, finished or failed.
    std::optional<int64_t> next = sender.Deadline();
    if (std::optional<int64_t> r = receiver.Deadline()) next = next ? std::min(*next, *r) : *r;
    if (!next) break;
    // A deadline that already passed must not turn the clock back.
    now = std::max(now, *next);
    // Frames emitted here are delivered at the start of the next round, at this same time.
    sender.Poll(now, fromSender);
    receiver.Poll(now);
    (void)moved;
  }
  outcome.senderState = sender.GetState();
  outcome.senderError = sender.Error();
  // One run can leave several results, for example a failed transfer followed by another, so the
  // receiver is drained completely.
  while (std::optional<Receiver::Result> result = receiver.Take()) {
    outcome.received.push_back(std::move(*result));
  }
  return outcome;
}

// With extended addressing byte 0 holds the address, which moves the protocol control byte to byte
// 1.
uint8_t Pci(const Sent& sent, bool extAddress) {
  return sent.frame.data[extAddress ? 1 : 0];
}

// `frames` counts everything the sender puts on the wire, the first frame included. It has no
// default, so each case must also spell out the defaulted fields before it.
struct Boundary {
  const char* name;
  std::size_t length;
  uint8_t blockSize;
  uint8_t stmin;
  bool extended29 = false;
  std::optional<uint8_t> extAddress;
  std::optional<uint8_t> pad = 0xCC;
  std::size_t frames;  // from the sender
  std::size_t flowControls;
};

TEST(IsoTpBoundaries, TransfersArriveWholeWithTheirFramingAndPacing) {
  // The expected counts follow from the frame capacities: a first frame carries 6 bytes and a
  // consecutive frame 7, each one less with an address byte. For 4095 bytes, 4089 remain after the
  // first frame, which takes 585 consecutive frames. For 100 bytes with block size 8, 94 remain,
  // giving 14 frames in blocks of 8 and 6, hence two flow controls. With an address byte, 95
  // remain at 6 each, giving 16 frames; no flow control follows the last full block because the
  // transfer is complete.
  const Boundary cases[] = {
      {"7 bytes fit a single frame", 7, 0, 0, false, {}, 0xCC, 1, 0},
      {"8 bytes need a first frame", 8, 0, 0, false, {}, 0xCC, 2, 1},
      {"1 byte", 1, 0, 0, false, {}, 0xCC, 1, 0},
      {"4095 bytes, block size 0", 4095, 0, 0, false, {}, 0xCC, 1 + 585, 1},
      {"block size 1", 20, 1, 0, false, {}, 0xCC, 3, 2},
      {"block size 8", 100, 8, 0, false, {}, 0xCC, 1 + 14, 2},
      {"STmin 1 ms", 40, 0, 1, false, {}, 0xCC, 1 + 5, 1},
      {"STmin 127 ms", 20, 0, 127, false, {}, 0xCC, 1 + 2, 1},
      {"STmin F5 (500 us)", 40, 0, 0xF5, false, {}, 0xCC, 1 + 5, 1},
      {"29-bit identifiers", 30, 0, 0, true, {}, 0xCC, 1 + 4, 1},
      {"extended addressing: 6 bytes single", 6, 0, 0, false, 0x10, 0xCC, 1, 0},
      {"extended addressing: 7 bytes segmented", 7, 0, 0, false, 0x10, 0xCC, 2, 1},
      {"extended addressing, 100 bytes, BS 8", 100, 8, 2, false, 0x10, 0xCC, 1 + 16, 2},
      {"no padding, single", 3, 0, 0, false, {}, std::nullopt, 1, 0},
      {"no padding, segmented", 17, 0, 0, false, {}, std::nullopt, 3, 1},
  };
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = MakeEnds(c.extended29, c.extAddress, c.pad);
    // Block size and STmin are set on the receiving end, since its flow control dictates the
    // sender's pace.
    ends.ecu.blockSize = c.blockSize;
    ends.ecu.stmin = c.stmin;
    std::vector<uint8_t> payload = Counting(c.length);
    Outcome outcome = Transfer(ends.tester, ends.ecu, payload);

    EXPECT_EQ(outcome.senderState, Sender::State::kDone) << outcome.senderError;
    ASSERT_EQ(outcome.received.size(), 1u);
    EXPECT_EQ(outcome.received[0].error, "");
    EXPECT_EQ(outcome.received[0].payload, payload);

    std::size_t frames = 0, flowControls = 0;
    std::vector<int64_t> consecutive;  // times of consecutive frames, with -1 after each FC
    for (const Sent& sent : outcome.wire) {
      EXPECT_EQ(sent.frame.extended, c.extended29);
      if (c.extAddress) {
        EXPECT_EQ(sent.frame.data[0], *c.extAddress);
      }
      if (c.pad) {
        EXPECT_EQ(sent.frame.dlc, 8);
      }
      uint8_t pci = Pci(sent, c.extAddress.has_value());
      if (sent.fromSender) {
        ++frames;
        if (pci >> 4 == 2) consecutive.push_back(sent.at);
      } else {
        ++flowControls;
        // 0x30 is flow control with the status "clear to send"; the block size and STmin bytes
        // follow it.
        EXPECT_EQ(pci, 0x30);
        std::size_t at = c.extAddress ? 1 : 0;
        EXPECT_EQ(sent.frame.data[at + 1], c.blockSize);
        EXPECT_EQ(sent.frame.data[at + 2], c.stmin);
        consecutive.push_back(-1);
      }
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(flowControls, c.flowControls);
    // Within a block, consecutive frames keep exactly the receiver's STmin apart.
    for (std::size_t i = 1; i < consecutive.size(); ++i) {
      // A pair touching a -1 spans a flow control, so STmin does not govern that gap.
      if (consecutive[i] < 0 || consecutive[i - 1] < 0) continue;
      EXPECT_EQ(consecutive[i] - consecutive[i - 1], StminMicros(c.stmin)) << "frame " << i;
    }
    if (!c.pad) {
      // Unpadded frames are as short as their content: the last carries what is left.
      const Sent& last = outcome.wire.back();
      // Holds for addressing without an address byte, as in both unpadded cases. 3 bytes give 1 +
      // 3 = 4; 17 bytes leave 11 after the first frame, so the last carries 11 % 7 = 4 and has
      // length 5. A remainder of 0 means a full last frame of 8, which the next line corrects.
      std::size_t content = c.length < 8 ? 1 + c.length : 1 + (c.length - 6) % 7;
      if (content == 1) content = 8;
      EXPECT_EQ(last.frame.dlc, content);
    }
  }
}

// 200 bytes need 28 consecutive frames, enough to pass the wrap. Numbering starts at 1, so index
// 14 holds 15, index 15 holds 0 and index 16 holds 1 again.
TEST(IsoTpBoundaries, SequenceNumbersWrapAfterFifteen) {
  Ends ends = MakeEnds(false, {}, 0xCC);
  Outcome outcome = Transfer(ends.tester, ends.ecu, Counting(200));
  std::vector<uint8_t> sequence;
  for (const Sent& sent : outcome.wire) {
    if (sent.fromSender && sent.frame.data[0] >> 4 == 2)
      sequence.push_back(sent.frame.data[0] & 15);
  }
  ASSERT_GE(sequence.size(), 17u);
  EXPECT_EQ(sequence[14], 15);
  EXPECT_EQ(sequence[15], 0);
  EXPECT_EQ(sequence[16], 1);
}

// Faults on the wire and at the ends: each ends the transfer with the message that says why.
TEST(IsoTpBoundaries, FaultsEndTheTransferSayingWhich) {
  // Picks the frame by its 4-bit sequence number, so a longer transfer would lose each sixteenth
  // frame too. The cases here have at most four consecutive frames, so exactly one is dropped.
  auto dropSenderFrame = [](std::size_t which) -> Tamper {
    return [which](const CanFrame& frame, bool fromSender, std::size_t) {
      if (fromSender && frame.data[0] >> 4 == 2 && (frame.data[0] & 15) == which) {
        return std::vector<CanFrame>{};
      }
      return std::vector<CanFrame>{frame};
    };
  };
  // Both error fields are searched for as substrings. `maxPayload` goes to the receiving end and
  // `wftMax` to the sending one.
  struct Fault {
    const char* name;
    std::size_t length;
    Tamper tamper;
    std::size_t maxPayload = kMaxPayload;
    uint32_t wftMax = 10;
    const char* senderError;    // empty: the sender finishes
    const char* receiverError;  // empty: no result of the receiver with an error
  };
  // Consecutive frames are not acknowledged one by one, so the sender finishes even when one is
  // lost. The receiver notices a gap at the next frame, here 3 where 2 was due, but when the last
  // frame is missing only its time-out tells. For OVERFLOW, 300 bytes are announced to a receiver
  // that takes 200.
  const Fault cases[] = {
      {"a consecutive frame lost", 30, dropSenderFrame(2), kMaxPayload, 10, "",
       "wrong sequence number: consecutive frame 3 where 2 was due"},
      {"the last consecutive frame lost", 20, dropSenderFrame(2), kMaxPayload, 10, "",
       "(N_Cr time-out)"},
      {"a wrong sequence number", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         CanFrame f = frame;
         // Turns consecutive frame 2 into number 5, keeping its data.
         if (fromSender && (f.data[0] & 0xF0) == 0x20 && (f.data[0] & 15) == 2) f.data[0] = 0x25;
         return std::vector<CanFrame>{f};
       },
       kMaxPayload, 10, "", "wrong sequence number: consecutive frame 5 where 2 was due"},
      {"flow control lost", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         // Both ends then time out: the sender waiting for flow control, the receiver for the
         // first consecutive frame.
         return fromSender ? std::vector<CanFrame>{frame} : std::vector<CanFrame>{};
       },
       kMaxPayload, 10, "no flow control within 1000 ms (N_Bs time-out)", "(N_Cr time-out)"},
      {"OVERFLOW", 300, {}, 200, 10, "(flow-control OVERFLOW)", "(answered OVERFLOW)"},
      {"more WAITs than allowed", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         if (fromSender) return std::vector<CanFrame>{frame};
         CanFrame wait = frame;
         wait.data[0] = 0x31;
         // Three WAITs against a limit of 2: the third fails the sender, so the genuine flow
         // control behind them comes too late.
         return std::vector<CanFrame>{wait, wait, wait, frame};
       },
       kMaxPayload, 2, "more than 2 times in a row (flow-control WAIT)", "(N_Cr time-out)"},
      {"WAITs within the bound", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         if (fromSender) return std::vector<CanFrame>{frame};
         CanFrame wait = frame;
         wait.data[0] = 0x31;
         // Two WAITs just reach the limit of 2, and the flow control after them lets the transfer
         // finish.
         return std::vector<CanFrame>{wait, wait, frame};
       },
       kMaxPayload, 2, "", ""},
      {"an invalid flow status", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         CanFrame f = frame;
         // The low four bits are the flow status, here 7.
         if (!fromSender) f.data[0] = 0x37;
         return std::vector<CanFrame>{f};
       },
       kMaxPayload, 10, "flow control with an invalid status 7", "(N_Cr time-out)"},
      {"a first frame in the middle", 30,
       [](const CanFrame& frame, bool fromSender, std::size_t) {
         CanFrame f = frame;
         // The second consecutive frame becomes a first frame announcing 0x020 = 32 bytes. The
         // error names the interrupted transfer's length, 30.
         if (fromSender && f.data[0] == 0x22) {
           f.data[0] = 0x10;
           f.data[1] = 0x20;
         }
         return std::vector<CanFrame>{f};
       },
       kMaxPayload, 10, "", "a first frame came in the middle of a transfer of 30 bytes"},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = MakeEnds(false, {}, 0xCC);
    ends.ecu.maxPayload = c.maxPayload;
    ends.tester.wftMax = c.wftMax;
    Outcome outcome = Transfer(ends.tester, ends.ecu, Counting(c.length), c.tamper);
    if (*c.senderError == 0) {
      EXPECT_EQ(outcome.senderState, Sender::State::kDone) << outcome.senderError;
    } else {
      EXPECT_EQ(outcome.senderState, Sender::State::kFailed);
      EXPECT_NE(outcome.senderError.find(c.senderError), std::string::npos) << outcome.senderError;
    }
    std::string errors;
    bool whole = false;
    for (const Receiver::Result& result : outcome.received) {
      // Joins the errors of all results, so the expected text is found whichever result carries
      // it.
      errors += result.error + "|";
      whole = whole || (result.error.empty() && result.payload == Counting(c.length));
    }
    if (*c.receiverError == 0) {
      EXPECT_TRUE(whole) << errors;
    } else {
      // A faulty transfer must also never hand over the full payload as a good result.
      EXPECT_FALSE(whole);
      EXPECT_NE(errors.find(c.receiverError), std::string::npos) << errors;
    }
  }
}

// The time-outs end at their bound, not a moment before: a flow control or consecutive frame
// a microsecond short of it is still taken.
TEST(IsoTpBoundaries, TimeOutsHoldExactlyToTheirBound) {
  Ends ends = MakeEnds(false, {}, 0xCC);
  ends.tester.nBsMs = 250;
  std::vector<CanFrame> out;
  Sender sender(ends.tester);
  sender.Start(Counting(20), 0, out);
  // Clear to send with block size 0 and STmin 0: the sender may emit all that remains at once. Of
  // 20 bytes, 14 are left after the first frame, so two consecutive frames go out within that one
  // call and the state is done right away.
  CanFrame fc = {0x7E8, false, 3, {0x30, 0, 0}};
  sender.Poll(249999, out);
  EXPECT_EQ(sender.GetState(), Sender::State::kWaitFlowControl);
  sender.OnFrame(fc, 249999, out);
  EXPECT_EQ(sender.GetState(), Sender::State::kDone);

  Sender late(ends.tester);
  late.Start(Counting(20), 0, out);
  late.Poll(250000, out);
  EXPECT_EQ(late.GetState(), Sender::State::kFailed);
  EXPECT_EQ(late.Error(), "no flow control within 250 ms (N_Bs time-out)");

  ends.ecu.nCrMs = 40;
  Receiver receiver(ends.ecu);
  // Announces 20 bytes and brings 6; the next frame raises that to 13, the count the error text
  // reports.
  CanFrame first = {0x7E0, false, 8, {0x10, 20, 1, 2, 3, 4, 5, 6}};
  CanFrame second = {0x7E0, false, 8, {0x21, 7, 8, 9, 10, 11, 12, 13}};
  receiver.OnFrame(first, 0, out);
  receiver.Poll(39999);
  receiver.OnFrame(second, 39999, out);
  EXPECT_FALSE(receiver.Take());
  // The time-out restarts with each consecutive frame, so the bound is 40 ms after the one taken
  // at 39999, not after the first frame.
  receiver.Poll(39999 + 40000);
  std::optional<Receiver::Result> result = receiver.Take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error,
            "no consecutive frame within 40 ms after 13 of 20 bytes (N_Cr time-out)");
}

TEST(IsoTp, ReceiverTakesShortFramesAndIgnoresOthers) {
  Ends ends = MakeEnds(false, 0x33, std::nullopt);
  Receiver receiver(ends.ecu);
  std::vector<CanFrame> out;
  // Another identifier, another address byte, an invalid single-frame length: not for us.
  receiver.OnFrame({0x7E1, false, 4, {0x33, 0x02, 1, 2}}, 0, out);
  receiver.OnFrame({0x7E0, false, 4, {0x34, 0x02, 1, 2}}, 0, out);
  // With the address byte, a single frame holds at most 6 bytes, so length 7 is invalid. The next
  // frame claims 5 bytes but carries only 2.
  receiver.OnFrame({0x7E0, false, 4, {0x33, 0x07, 1, 2}}, 0, out);
  receiver.OnFrame({0x7E0, false, 4, {0x33, 0x05, 1, 2}}, 0, out);
  EXPECT_FALSE(receiver.Take());
  receiver.OnFrame({0x7E0, false, 4, {0x33, 0x02, 0xAB, 0xCD}}, 0, out);
  std::optional<Receiver::Result> result = receiver.Take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload, (std::vector<uint8_t>{0xAB, 0xCD}));
  // Neither ignored frames nor a single frame may trigger a flow control.
  EXPECT_TRUE(out.empty());
}

// 0 to 127 are milliseconds and F1 to F9 steps of 100 us. Reserved bytes from the wire count as
// the longest time, 127 ms, whereas the text parser refuses them. Text is read as decimal
// milliseconds or as F1 to F9 in either case.
TEST(IsoTp, StminBytesAndText) {
  const struct {
    uint8_t stmin;
    int64_t micros;
  } cases[] = {{0, 0},      {1, 1000},      {127, 127000},  {0xF1, 100},
               {0xF9, 900}, {0x80, 127000}, {0xF0, 127000}, {0xFA, 127000}};
  for (const auto& c : cases) EXPECT_EQ(StminMicros(c.stmin), c.micros) << int(c.stmin);
  EXPECT_EQ(ParseStmin("0"), 0);
  EXPECT_EQ(ParseStmin("127"), 127);
  EXPECT_EQ(ParseStmin("f5"), 0xF5);
  EXPECT_EQ(ParseStmin("F9"), 0xF9);
  for (const char* bad : {"128", "F0", "FA", "", "-1", "0x10", "1.5"}) {
    EXPECT_FALSE(ParseStmin(bad)) << bad;
  }
}

TEST(IsoTp, IdentifiersAndPairs) {
  std::string why;
  std::optional<Pair> pair = ParsePair("7E0:7E8", &why);
  ASSERT_TRUE(pair) << why;
  EXPECT_EQ(pair->request.id, 0x7E0u);
  EXPECT_FALSE(pair->request.extended);
  pair = ParsePair("18DA10F1:18DAF110", &why);
  ASSERT_TRUE(pair) << why;
  EXPECT_TRUE(pair->response.extended);
  EXPECT_EQ(IdText(pair->response), "18DAF110");
  // Refused in turn: no second identifier, an empty one, two equal ones, a digit that is not
  // hexadecimal, and a value beyond 29 bits.
  for (const char* bad : {"7E0", "7E0:", "7E0:7E0", "G00:7E8", "20000000:7E8"}) {
    EXPECT_FALSE(ParsePair(bad, &why)) << bad;
  }
}

TEST(IsoTpLink, SendsAndReceivesOverABlockingPortKeepingStmin) {
  Ends ends = MakeEnds(false, {}, 0xAA);
  // The peer's values pace the tester's request, and the tester's own STmin paces the peer's
  // answer. Different values on the two ends would expose a mix-up.
  ends.ecu.stmin = 0xF5;
  ends.ecu.blockSize = 4;
  ends.tester.stmin = 2;
  FakeClock clock;
  PeerPort port(clock, ends.ecu);
  // The answer is the request reversed, so a request merely echoed back would not pass.
  port.answer = [](const std::vector<uint8_t>& request) {
    return PeerPort::Answers{{3000, std::vector<uint8_t>(request.rbegin(), request.rend())}};
  };
  Link link(ends.tester, port, clock);
  std::vector<uint8_t> payload = Counting(60);
  EXPECT_EQ(link.Send(payload), "");
  // `Send` has already moved the clock, so the one-second limit is counted from the time after it.
  std::optional<Receiver::Result> reply = link.Receive(clock.now + 1000000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "");
  EXPECT_EQ(reply->payload, std::vector<uint8_t>(payload.rbegin(), payload.rend()));
  // The tester's consecutive frames kept 500 us apart within each block of 4.
  std::vector<int64_t> times;
  for (const Sent& s : port.sent) {
    if (s.frame.data[0] >> 4 == 2) times.push_back(s.at);
  }
  // Of 60 bytes, 54 follow the first frame, which takes 8 consecutive frames in two blocks of 4.
  ASSERT_EQ(times.size(), 8u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Index 4 opens the second block, and its gap depends on the flow control before it.
    if (i % 4 != 0) {
      EXPECT_EQ(times[i] - times[i - 1], 500) << i;
    }
  }
  // Its flow control asked for what it was given: STmin 2 ms.
  bool sawFc = false;
  for (const Sent& s : port.sent) {
    if (s.frame.data[0] == 0x30) {
      sawFc = true;
      EXPECT_EQ(s.frame.data[2], 2);
    }
  }
  EXPECT_TRUE(sawFc);
}

// An empty pair list selects the default pairs. A message is reported when its last frame arrives,
// so the request comes first, then the 20-byte response, then the 29-bit one. The flow control and
// the frame of the unrelated identifier yield nothing.
TEST(IsoTpReassembler, WatchesBothDirectionsOfTheDefaultPairs) {
  Reassembler watcher({}, false);
  std::vector<Reassembler::Message> out;
  int64_t t = 0;
  watcher.OnFrame({0x7E0, false, 8, {0x03, 0x22, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC}}, t++, out);
  // Length 0x014 = 20: six bytes here and seven in each of the two consecutive frames. The first
  // three repeat the response code and data identifier, which the text comparison below skips.
  watcher.OnFrame({0x7E8, false, 8, {0x10, 0x14, 0x62, 0xF1, 0x90, 'W', 'V', 'W'}}, t++, out);
  watcher.OnFrame({0x7E0, false, 8, {0x30, 0, 0}}, t++, out);
  watcher.OnFrame({0x7E8, false, 8, {0x21, 'Z', 'Z', 'Z', '1', 'J', 'Z', 'X'}}, t++, out);
  watcher.OnFrame({0x123, false, 8, {0x03, 1, 2, 3}}, t++, out);  // no diagnostic pair
  watcher.OnFrame({0x7E8, false, 8, {0x22, 'W', '0', '0', '0', '0', '0', '1'}}, t++, out);
  watcher.OnFrame({0x18DAF110, true, 3, {0x02, 0x50, 0x03}}, t++, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].request);
  EXPECT_EQ(out[0].payload, (std::vector<uint8_t>{0x22, 0xF1, 0x90}));
  EXPECT_FALSE(out[1].request);
  EXPECT_EQ(out[1].payload.size(), 20u);
  EXPECT_EQ(std::string(out[1].payload.begin() + 3, out[1].payload.end()), "WVWZZZ1JZXW000001");
  EXPECT_EQ(IdText(out[1].to), "7E0");
  EXPECT_EQ(IdText(out[2].from), "18DAF110");
  EXPECT_EQ(IdText(out[2].to), "18DA10F1");
  EXPECT_FALSE(out[2].request);
}

TEST(IsoTpReassembler, ReportsBrokenAndUnfinishedTransfers) {
  std::string why;
  // Given pairs replace the default ones, so 7E0 goes unreported below.
  Reassembler watcher({*ParsePair("700:708", &why)}, false, 100);
  std::vector<Reassembler::Message> out;
  watcher.OnFrame({0x7E0, false, 2, {0x01, 0x3E}}, 0, out);  // not a pair given
  watcher.OnFrame({0x700, false, 8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}}, 0, out);
  // Number 2 arrives where 1 was due, which breaks off the transfer.
  watcher.OnFrame({0x700, false, 8, {0x22, 1, 2, 3, 4, 5, 6, 7}}, 10, out);
  watcher.OnFrame({0x708, false, 8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}}, 20, out);
  // Comes 200 ms after its first frame, too late for the limit of 100 given above.
  watcher.OnFrame({0x708, false, 8, {0x21, 1, 2, 3, 4, 5, 6, 7}}, 200020, out);
  watcher.OnFrame({0x700, false, 8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}}, 300000, out);
  // The transfer begun at 300000 is still open with 6 of 0x20 = 32 bytes; only this call can
  // report it, as no later frame arrives.
  watcher.Finish(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].error.find("wrong sequence number"), std::string::npos) << out[0].error;
  EXPECT_NE(out[1].error.find("N_Cr time-out"), std::string::npos) << out[1].error;
  EXPECT_NE(out[2].error.find("recording ended after 6 of 32 bytes"), std::string::npos)
      << out[2].error;
}

}  // namespace
}  // namespace qlcli::isotp
