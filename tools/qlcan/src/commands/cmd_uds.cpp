// uds: one UDS (ISO 14229-1) request over ISO-TP and its response, decoded.
#include <memory>

#include "diag_json.h"
#include "diag_side.h"
#include "options.h"

namespace qlcli {
namespace {

struct UdsOptions {
  CanSide side;
  IsotpArguments isotp;
  uint32_t p2Ms = 50;
  uint32_t p2StarMs = 5000;
  bool testerPresent = false;
  // The service's arguments.
  uint32_t number = 0;
  std::vector<std::string> words;
  std::string mask = "FF";
  CLI::Option* maskOption = nullptr;
  bool count = false;
  bool supported = false;
};

uint16_t DidOf(const std::string& text, const char* what = "DID") {
  std::optional<uint64_t> did = ParseHexDigits(text, 4);
  if (!did)
    UsageFail(std::string("bad ") + what + " '" + text + "': 1 to 4 hex digits, such as F190");
  return static_cast<uint16_t>(*did);
}

uint8_t MaskOf(const std::string& text) {
  std::optional<uint64_t> mask = ParseHexDigits(text, 2);
  if (!mask) UsageFail("bad --status '" + text + "': a status mask in hex, 00 to FF");
  return static_cast<uint8_t>(*mask);
}

void Push16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}

std::string Joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// How the response is shown besides Describe's line, in text.
enum class Shape { kLine, kDids, kDtcs, kCount };

void RunUds(Context& context, const UdsOptions& options, const std::vector<uint8_t>& request,
            Shape shape) {
  isotp::Options settings = ResolveIsotpOptions(options.isotp, true);
  if (request.size() > isotp::kMaxPayload) {
    UsageFail("the request holds " + std::to_string(request.size()) +
              " bytes: an ISO-TP payload is 1 to " + std::to_string(isotp::kMaxPayload));
  }
  uds::Timing timing;
  timing.p2Ms = options.p2Ms;
  timing.p2StarMs = options.p2StarMs;
  timing.testerPresentMs = options.testerPresent ? 2000 : 0;
  // Ctrl-C ends a request at once, however long its P2* (no flag: the signal's default).
  CanPort port(context, options.side, nullptr);
  isotp::SteadyClock clock;
  isotp::Link link(settings, port, clock);
  uds::Client client(link, timing);
  uds::Reply reply = client.Request(request);
  if (!reply.error.empty()) Fail(uds::ServiceName(request[0]) + ": " + reply.error);
  if (reply.response.empty()) {  // suppressed, and no negative response came
    if (context.globals.json) {
      context.io.out << JsonText({{"request", diag::HexText(request)}, {"response", nullptr}})
                     << "\n";
    }
    return;
  }
  uds::Message message = uds::DecodeResponse(reply.response, request);
  if (context.globals.json) {
    context.io.out << JsonText({{"request", diag::HexText(request)},
                                {"response", diag::HexText(reply.response)},
                                {"pending", reply.pending},
                                {"uds", Json::parse(diag::UdsJson(message))}})
                   << "\n";
  }
  if (message.negative) Fail(uds::Describe(message));
  if (context.globals.json) return;
  switch (shape) {
    case Shape::kDids:
      for (const uds::DidValue& did : message.dids) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", did.did);
        context.io.out << id << (did.name.empty() ? "" : " " + did.name) << ": ";
        if (did.ascii) {
          context.io.out << "\"" << *did.ascii << "\"";
        } else {
          std::string hex = diag::SpacedHex(did.data);
          if (!hex.empty()) hex.pop_back();
          context.io.out << hex;
        }
        context.io.out << "\n";
      }
      break;
    case Shape::kDtcs:
      for (const uds::Dtc& dtc : message.dtcs) {
        char status[8];
        std::snprintf(status, sizeof status, "%02X", dtc.status);
        context.io.out << uds::DtcText(dtc.code) << " " << status << " "
                       << uds::DtcStatusText(dtc.status) << "\n";
      }
      if (message.dtcs.empty()) context.io.err << "qlcan: no DTCs\n";
      break;
    case Shape::kCount:
      if (message.dtcCount) {
        context.io.out << *message.dtcCount << "\n";
        break;
      }
      [[fallthrough]];
    case Shape::kLine:
      context.io.out << uds::Describe(message) << "\n";
      break;
  }
}

CLI::App* Service(CLI::App* uds, const char* name, const char* description) {
  CLI::App* command = uds->add_subcommand(name, description);
  command->fallthrough();
  return command;
}

}  // namespace

void AddUdsCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<UdsOptions>();
  options->isotp.tx = "7E0";
  options->isotp.rx = "7E8";
  CLI::App* uds = app.add_subcommand(
      "uds",
      "UDS (ISO 14229-1) diagnostics: one request to an ECU over ISO-TP, its response "
      "decoded");
  uds->require_subcommand(1);
  uds->fallthrough();
  AddIsotpOptions(uds, options->isotp, true);
  AddCanSideOptions(uds, options->side);
  uds->add_option("--p2", options->p2Ms, "longest wait for a response, in ms (P2, default 50)")
      ->transform(NumberIn(1, 600000))
      ->type_name("MS");
  uds->add_option("--p2-star", options->p2StarMs,
                  "longest wait after a \"response pending\" (0x78), in ms (P2*, default 5000)")
      ->transform(NumberIn(1, 600000))
      ->type_name("MS");
  uds->add_flag("--tester-present", options->testerPresent,
                "keep the session alive while the request waits: 3E 80 every 2 s");
  uds->footer(
      "A session opened by one uds call ends with it on the simulated adapter, whose ECU lives\n"
      "in the process; through qlcan serve (--server) one ECU serves every call.");

  auto run = [&context, options](std::vector<uint8_t> request, Shape shape) {
    RunUds(context, *options, request, shape);
  };

  CLI::App* session = Service(uds, "session", "DiagnosticSessionControl (0x10): session N");
  session->add_option("n", options->number, "1 default, 2 programming, 3 extended")
      ->required()
      ->transform(NumberIn(0, 255, Range::kHex))
      ->type_name("N");
  session->callback([run, options] {
    run({0x10, static_cast<uint8_t>(options->number)}, Shape::kLine);
  });

  CLI::App* reset = Service(uds, "reset", "ECUReset (0x11): reset N");
  reset->add_option("n", options->number, "1 hard, 2 key off/on, 3 soft")
      ->required()
      ->transform(NumberIn(0, 255, Range::kHex))
      ->type_name("N");
  reset->callback([run, options] {
    run({0x11, static_cast<uint8_t>(options->number)}, Shape::kLine);
  });

  CLI::App* readDid = Service(uds, "read-did", "ReadDataByIdentifier (0x22): read-did DID...");
  readDid->add_option("did", options->words, "data identifiers in hex: F190 (VIN), F18C ...")
      ->required()
      ->type_name("DID");
  readDid->callback([run, options] {
    std::vector<uint8_t> request{0x22};
    for (const std::string& did : options->words) Push16(request, DidOf(did));
    run(request, Shape::kDids);
  });

  CLI::App* writeDid =
      Service(uds, "write-did", "WriteDataByIdentifier (0x2E): write-did DID DATA");
  writeDid->add_option("did-data", options->words, "the DID in hex, then the data in hex")
      ->required()
      ->expected(2, -1)
      ->type_name("DID DATA");
  writeDid->callback([run, options] {
    std::vector<uint8_t> request{0x2E};
    Push16(request, DidOf(options->words[0]));
    std::vector<uint8_t> data = ParseHexBytes(Joined(options->words, 1), "DATA");
    request.insert(request.end(), data.begin(), data.end());
    run(request, Shape::kLine);
  });

  CLI::App* dtc = Service(uds, "dtc",
                          "ReadDTCInformation (0x19): DTCs by status mask (0x02), their count "
                          "(--count, 0x01), or every supported DTC (--supported, 0x0A)");
  options->maskOption =
      dtc->add_option("--status", options->mask, "status mask in hex (default FF)")
          ->type_name("MASK");
  dtc->add_flag("--count", options->count, "the number of DTCs matching the mask");
  dtc->add_flag("--supported", options->supported, "every DTC the ECU supports")
      ->excludes("--count")
      ->excludes(options->maskOption);
  dtc->callback([run, options] {
    uint8_t mask = MaskOf(options->mask);
    if (options->supported) {
      run({0x19, 0x0A}, Shape::kDtcs);
    } else if (options->count) {
      run({0x19, 0x01, mask}, Shape::kCount);
    } else {
      run({0x19, 0x02, mask}, Shape::kDtcs);
    }
  });

  CLI::App* clear =
      Service(uds, "clear-dtc", "ClearDiagnosticInformation (0x14): clear-dtc [GROUP]");
  clear->add_option("group", options->words, "DTC group, 6 hex digits (default FFFFFF: all)")
      ->type_name("GROUP");
  clear->callback([run, options] {
    uint32_t group = 0xFFFFFF;
    if (options->words.size() > 1) UsageFail("clear-dtc takes one GROUP");
    if (!options->words.empty()) {
      std::optional<uint64_t> value = ParseHexDigits(options->words[0], 6);
      if (!value) UsageFail("bad GROUP '" + options->words[0] + "': 1 to 6 hex digits");
      group = static_cast<uint32_t>(*value);
    }
    run({0x14, static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
         static_cast<uint8_t>(group)},
        Shape::kLine);
  });

  CLI::App* routine =
      Service(uds, "routine", "RoutineControl (0x31): routine start|stop|result ID [DATA]");
  routine->add_option("words", options->words, "start, stop or result; the routine ID in hex; data")
      ->required()
      ->expected(2, -1)
      ->type_name("ACTION ID [DATA]");
  routine->callback([run, options] {
    const std::string& action = options->words[0];
    uint8_t sub = action == "start"    ? 0x01
                  : action == "stop"   ? 0x02
                  : action == "result" ? 0x03
                                       : 0;
    if (sub == 0) UsageFail("bad routine action '" + action + "': start, stop or result");
    std::vector<uint8_t> request{0x31, sub};
    Push16(request, DidOf(options->words[1], "routine ID"));
    if (options->words.size() > 2) {
      std::vector<uint8_t> data = ParseHexBytes(Joined(options->words, 2), "DATA");
      request.insert(request.end(), data.begin(), data.end());
    }
    run(request, Shape::kLine);
  });

  CLI::App* tester = Service(uds, "tester-present", "TesterPresent (0x3E 0x00)");
  tester->callback([run] { run({0x3E, 0x00}, Shape::kLine); });

  CLI::App* raw = Service(uds, "raw", "any request: raw HEX (22 F1 90)");
  raw->add_option("hex", options->words, "the request in hex, spaced or not")
      ->required()
      ->type_name("HEX");
  raw->callback(
      [run, options] { run(ParseHexBytes(Joined(options->words, 0), "HEX"), Shape::kLine); });
}

}  // namespace qlcli
