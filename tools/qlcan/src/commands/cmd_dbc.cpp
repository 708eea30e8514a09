// decode and dbc: frames read with the meaning a DBC file gives them, and a look at such a file;
// the DBC side of dump and send.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.h"
#include "dbc_frames.h"
#include "escape_text.h"
#include "log_files.h"

namespace qlcli {

// A DBC file is read whole; the module's own limit bounds it.
dbc::Database LoadDbcFiles(const std::vector<std::string>& paths, bool strict, std::ostream& err) {
  dbc::Database database;
  bool first = true;
  for (const std::string& path : paths) {
    std::string text = ReadBoundedFile(path, dbc::kMaxFileBytes, "DBC file " + path,
                                       ", more than a DBC file this tool reads");
    dbc::ParseResult parsed = dbc::ParseDbc(text, path, strict);
    // A result without a database is the only failure here; problems that were skipped arrive as
    // warnings and are printed before the file is merged.
    if (!parsed.database) Fail(parsed.error.Text());
    for (const std::string& warning : parsed.WarningLines()) err << "warning: " << warning << '\n';
    // The first database is taken over whole and later ones are merged into it, so the order of
    // the paths matters. A text returned by the merge describes a clash and ends the loading.
    if (first) {
      database = std::move(*parsed.database);
      first = false;
    } else if (std::optional<std::string> clash =
                   dbc::Merge(database, std::move(*parsed.database))) {
      Fail(EscapeText(*clash));
    }
  }
  return database;
}

// The flag is bound by reference and set during parsing, so the variable has to live until then;
// the callers pass a field of options that their callbacks share.
void AddStrictDbcOption(CLI::App* command, bool& strict) {
  command->add_flag("--strict-dbc", strict,
                    "refuse a DBC file at the first statement that cannot be read, instead of "
                    "skipping it with a warning");
}

// Prepares once what AppendLine would otherwise work out for each frame. decoded_ gets room for
// the message with the most signals, and pieces_ gets one entry per message in the order of
// database.messages, because AppendLine finds the entry by the message's position there.
FrameAnnotator::FrameAnnotator(const dbc::Database& database, bool json)
    : database_(database), json_(json) {
  std::size_t most = 0;
  for (const dbc::Message& message : database.messages) {
    most = std::max(most, message.signals.size());
  }
  decoded_.resize(most);
  pieces_.reserve(database.messages.size());
  for (const dbc::Message& message : database.messages) {
    Pieces pieces;
    pieces.start = " :: " + message.name + "(";
    // The extra one is for the closing bracket.
    pieces.most = pieces.start.size() + 1;
    for (const dbc::Signal& signal : message.signals) {
      // Each head starts with a comma and a space, which AppendLine cuts off for the signal it
      // prints first. Which signal that is depends on what was decoded, so it cannot be settled
      // here.
      pieces.heads.push_back(", " + signal.name + ": ");
      pieces.units.push_back(signal.unit.empty() ? std::string() : " " + signal.unit);
      std::size_t label = 0;
      for (const dbc::ValueLabel& one : signal.labels) label = std::max(label, one.label.size());
      // An upper bound for one signal: its head, its unit, and the longer of its longest label and
      // the longest number text. With head ", Speed: " (9), unit " km/h" (5) and a longest label
      // of 3, it adds 14 plus the larger of 3 and kMaxValueText. A label is printed without the
      // unit, so the sum may be more than is used.
      pieces.most += pieces.heads.back().size() + pieces.units.back().size() +
                     std::max(label, dbc::kMaxValueText);
    }
    pieces_.push_back(std::move(pieces));
  }
}

namespace {

// Two uppercase digits per byte, high half first, so the bytes 0x0A 0x3F give "0A3F". A frame with
// no data gives an empty string.
std::string HexData(const CanFrame& frame) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // A classic frame carries at most 8 bytes even when its length code is larger, so the count is
  // capped.
  for (std::size_t i = 0; i < std::min<std::size_t>(frame.dlc, 8); ++i) {
    hex.push_back(kDigits[frame.data[i] >> 4]);
    hex.push_back(kDigits[frame.data[i] & 15]);
  }
  return hex;
}

}  // namespace

// Returns the whole line without a line break. AppendLine uses it for the JSON form only and
// builds the text form itself, so a change to the text has to be made in both places.
std::string FrameAnnotator::Line(std::string_view line, const CanFrame& frame,
                                 std::optional<int64_t> micros,
                                 std::optional<std::string_view> interface) {
  const dbc::Message* message = dbc::FindMessage(database_, frame.id, frame.extended);
  // Stays 0 when the database has no such message, which leaves the signal loop of the JSON form
  // with nothing to do.
  std::size_t count = 0;
  if (message != nullptr) {
    count = dbc::Decode(*message, frame.data.data(), std::min<std::size_t>(frame.dlc, 8),
                        decoded_.data(), decoded_.size());
  }
  if (!json_) {
    std::string out(line);
    if (message != nullptr) out += dbc::Annotation(*message, decoded_.data(), count);
    return out;
  }
  Json object;
  // Microseconds become seconds, so 1500000 is written as 1.5. A missing time or interface becomes
  // null, so the keys are the same on each line.
  object["time"] = micros ? Json(static_cast<double>(*micros) / 1e6) : Json(nullptr);
  object["interface"] = interface ? Json(std::string(*interface)) : Json(nullptr);
  object["id"] = frame.id;
  object["extended"] = frame.extended;
  object["dlc"] = frame.dlc;
  object["data"] = HexData(frame);
  // A frame the database does not know still gets a full object: null here, and empty objects for
  // signals, labels and units.
  object["message"] = message != nullptr ? Json(message->name) : Json(nullptr);
  Json signals = Json::object();
  Json labels = Json::object();
  Json units = Json::object();
  for (std::size_t i = 0; i < count; ++i) {
    const dbc::DecodedSignal& one = decoded_[i];
    // The exact value comes as a sign and a magnitude, so a negative one with magnitude 5 is
    // written as -5. Without an exact value the rounded double is written.
    if (std::optional<dbc::WholeValue> whole = dbc::ExactValue(one)) {
      // Beyond a double's 53 bits: the exact integer.
      signals[one.signal->name] =
          whole->negative ? Json(static_cast<int64_t>(0 - whole->magnitude)) : Json(whole->magnitude);
    } else {
      signals[one.signal->name] = dbc::RoundValue(one.physical);
    }
    // The label is added beside the number, not in its place; signals without a label have no
    // entry in labels, while each decoded signal has one in units.
    if (one.label != nullptr) labels[one.signal->name] = *one.label;
    units[one.signal->name] = one.signal->unit;
  }
  object["signals"] = std::move(signals);
  object["labels"] = std::move(labels);
  object["units"] = std::move(units);
  return JsonText(object);
}

// Appends to the caller's buffer, so that many lines can be gathered in one string. decoded_ and
// scratch_ are reused from call to call, so one annotator cannot serve two threads at once.
void FrameAnnotator::AppendLine(std::string& out, std::string_view line, const CanFrame& frame,
                                std::optional<int64_t> micros,
                                std::optional<std::string_view> interface) {
  if (json_) {
    out += Line(line, frame, micros, interface);
    return;
  }
  const dbc::Message* message = dbc::FindMessage(database_, frame.id, frame.extended);
  // A frame the database does not know keeps its line unchanged, with no annotation.
  if (message == nullptr) {
    out += line;
    return;
  }
  std::size_t count = dbc::Decode(*message, frame.data.data(), std::min<std::size_t>(frame.dlc, 8),
                                  decoded_.data(), decoded_.size());
  // dbc::Annotation's text, from the pieces made once, written into a buffer that holds the
  // longest such line and appended at once.
  const Pieces& pieces = pieces_[static_cast<std::size_t>(message - database_.messages.data())];
  std::size_t most = line.size() + pieces.most;
  // The scratch buffer only grows, so after the longest line so far no further allocation is
  // needed here.
  if (scratch_.size() < most) scratch_.resize(most);
  char* at = scratch_.data();
  // Copies without checking the room left. What keeps the writes inside scratch_ is the bound made
  // in the constructor, so text added to the line below has to be counted there too.
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(line);
  put(pieces.start);
  for (std::size_t i = 0; i < count; ++i) {
    const dbc::DecodedSignal& one = decoded_[i];
    // The decoded list can be shorter than the message's own signal list, so the position is taken
    // from the signal's address and not from i; otherwise a value could get the name and unit of
    // another signal.
    std::size_t index = static_cast<std::size_t>(one.signal - message->signals.data());
    std::string_view head = pieces.heads[index];
    // The first signal printed drops the leading comma and space of its head: ", Speed: " becomes
    // "Speed: ".
    put(i == 0 ? head.substr(2) : head);
    if (one.label != nullptr) {
      put(*one.label);
    } else {
      // Writes the number straight into the buffer and moves on by the length returned; the
      // constructor set aside kMaxValueText for it.
      at += dbc::WriteValueText(at, one);
      put(pieces.units[index]);
    }
  }
  *at++ = ')';
  // Only the part written is appended, as the buffer may be longer from an earlier line. The line
  // break is left to the caller.
  out.append(scratch_.data(), static_cast<std::size_t>(at - scratch_.data()));
}

// Builds a frame from a message name and SIGNAL=VALUE texts. Each problem ends in UsageFail, and
// the code relies on that call not returning, since the message is used right after the null
// check.
CanFrame EncodeFrame(const dbc::Database& database, const std::string& name,
                     const std::vector<std::string>& settings) {
  const dbc::Message* message = dbc::FindMessageByName(database, name);
  if (message == nullptr) UsageFail("no message " + EscapeText(name) + " in the DBC file");
  // Has to come before the encoding: the rest of the function fills a classic frame, whose length
  // is at most 8.
  if (message->length > 8) {
    UsageFail("message " + name + " has " + std::to_string(message->length) +
              " bytes, a CAN FD frame, which the adapter cannot send");
  }
  std::vector<dbc::SignalValue> values;
  for (const std::string& setting : settings) {
    std::optional<dbc::SignalValue> value = dbc::ParseSignalValue(setting);
    if (!value) UsageFail("bad signal value '" + EscapeText(setting) + "': give SIGNAL=VALUE");
    values.push_back(std::move(*value));
  }
  // All settings are encoded in one call, since signals share the bytes of the message; a text in
  // error means there is no usable data.
  dbc::EncodeResult encoded = dbc::Encode(*message, values);
  if (!encoded.error.empty()) UsageFail(EscapeText(encoded.error));
  CanFrame frame;
  frame.id = message->id;
  frame.extended = message->extended;
  frame.dlc = static_cast<uint8_t>(message->length);
  std::copy(encoded.data.begin(), encoded.data.end(), frame.data.begin());
  return frame;
}

namespace {

struct DecodeOptions {
  std::vector<std::string> dbc;
  bool strictDbc = false;
  // Left empty, it stands for standard input; RunDecode puts "-" in.
  std::vector<std::string> logs;
  std::string inputFormat;
  bool strict = false;
};

// 1048576 bytes: the amount of gathered text at which DecodeOutput hands over, and the size past
// which DecodeInput empties its line sink.
constexpr std::size_t kDecodeBuffer = 1 << 20;

// Decoded lines gathered and handed to standard output in large writes, by a thread of their
// own so that the decoding goes on while the system writes (the input is read and decoded in one
// pass on this thread); at once when the input has to be waited for (dump | decode sees each
// frame as soon as it arrived).
class DecodeOutput {
 public:
  // A batch is handed over only after the line that reaches the limit, so it can be longer than
  // kDecodeBuffer; the doubled reserve leaves room for that line. The thread starts in the body,
  // when the mutex, the condition and the flags it uses already exist.
  explicit DecodeOutput(Context& context) : context_(context) {
    text_.reserve(kDecodeBuffer * 2);
    pending_.reserve(kDecodeBuffer * 2);
    writer_ = std::thread([this] { Write(); });
  }
  // Lets the writer finish a batch it was already given, then joins it. Text not yet handed over
  // is not written here, so a caller that wants it out has to call Flush first.
  ~DecodeOutput() {
    {
      // The lock is given up before the join; the writer needs the mutex to see stop_, so holding
      // it would make both threads wait forever.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  DecodeOutput(const DecodeOutput&) = delete;
  DecodeOutput& operator=(const DecodeOutput&) = delete;

  // For the decoding thread only. The reference stays valid after a hand-over, but the string
  // behind it is then the emptied buffer.
  std::string& Text() { return text_; }
  void Line() {
    text_ += '\n';
    if (text_.size() >= kDecodeBuffer) Hand();
  }
  // Everything so far written and checked.
  void Flush() {
    // Once full_ is false again the writer is not using the stream, so its state can be checked on
    // this thread.
    Hand();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_; });
    CheckWritten(context_.io.out, "standard output");
  }

 private:
  // Gives the gathered text to the writer once it has written the text before.
  void Hand() {
    if (text_.empty()) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !full_; });
      // Swapping exchanges the buffers without copying the text: the writer gets the full one, and
      // the decoding goes on with the one the writer has cleared.
      std::swap(text_, pending_);
      full_ = true;
    }
    changed_.notify_all();
  }

  // Runs on the writer thread and takes one batch at a time, for as long as full_ is set or stop_
  // is not.
  void Write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return full_ || stop_; });
      // Tests full_ and not stop_, so a batch handed over just before the end is still written;
      // the thread returns only when nothing is pending.
      if (!full_) return;
      // Writing without the lock lets the decoding go on. full_ stays true meanwhile, which keeps
      // Hand from swapping pending_ away during the write.
      lock.unlock();
      context_.io.out.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
      pending_.clear();
      lock.lock();
      full_ = false;
      changed_.notify_all();
    }
  }

  Context& context_;
  std::string text_;     // filled by the decoding
  std::string pending_;  // written by the writer while full_
  std::mutex mutex_;
  // Serves both directions: the writer waits for full_ or stop_, Hand and Flush wait for full_ to
  // clear. Each wait tests its own condition, since a wake-up may be meant for the other side.
  std::condition_variable changed_;
  bool full_ = false;
  bool stop_ = false;
  std::thread writer_;
};

// Takes one carriage return off the end, so that an annotation added to a CRLF line does not land
// behind it. The result points into the same text as the argument.
std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Every item of one input: frames with their signals; a line that is no frame passed through as
// it was (text output), or told on standard error (JSON output, and binary formats).
void DecodeInput(Context& context, FrameAnnotator& annotator, LogInput& input, DecodeOutput& out,
                 UnreadableReport& report) {
  bool json = context.globals.json;
  logs::LogRecord record;
  logs::Unreadable unreadable;
  std::string shown;  // a record of a binary format as a candump log line
  logs::StringSink lineSink;
  std::unique_ptr<logs::LogWriter> lineWriter;
  for (logs::ReadStatus status;
       (status = input.Next(record, unreadable)) != logs::ReadStatus::kEnd;) {
    if (status == logs::ReadStatus::kUnreadable) {
      // Only a line with a number, not fatal, in text output and without --strict, is passed on as
      // it was. Everything else goes to the report.
      if (json || unreadable.fatal || unreadable.line == 0 || report.Strict()) {
        report.Add(input.Name(), unreadable);
      } else {
        out.Text().append(WithoutCr(unreadable.text));
        out.Line();
      }
      continue;
    }
    std::string_view line = WithoutCr(input.Text());
    // No text means that the record did not come from a line, so a candump line is made for it.
    // The writer is created at the first such record and kept for the following ones.
    if (line.empty()) {
      if (!lineWriter) lineWriter = logs::FormatByName("candump")->writer(lineSink);
      // The sink keeps earlier lines, so this record's line is what was added: with 120 bytes
      // before and 165 after, it is the last 45, less the line break.
      std::size_t before = lineSink.Bytes().size();
      lineWriter->Write(record);
      line = std::string_view(lineSink.Bytes()).substr(before);
      line.remove_suffix(1);
    }
    CanFrame frame;
    if (!ClassicFrameOf(record, &frame)) {
      // Remote, CAN FD and error frames carry no classic data to decode: the text form keeps
      // them as they are, the JSON form leaves them out.
      if (!json) {
        out.Text().append(line);
        out.Line();
      }
    } else {
      std::optional<int64_t> micros;
      std::optional<std::string_view> interface;
      if (record.timeKnown && json) {  // only the JSON form shows them apart from the line
        // Whole microseconds: 1234567 ns gives 1234. When the time is not known the interface is
        // left out as well.
        micros = record.nanos / 1000;
        // The interface is only a view, so the name is kept in shown, which lives past the call to
        // AppendLine.
        shown = logs::ChannelNameOf(record);
        interface = shown;
      }
      annotator.AppendLine(out.Text(), line, frame, micros, interface);
      out.Line();
    }
    // Comes after the line has been used, because the line may point into the sink's bytes. It
    // keeps memory bounded on a long binary log.
    if (lineSink.Bytes().size() > kDecodeBuffer) lineSink = logs::StringSink();
  }
}

// The input format and the DBC files are dealt with before the output thread starts. One
// annotator, one output and one report then serve all logs, in the order given.
void RunDecode(Context& context, const DecodeOptions& options) {
  if (!options.inputFormat.empty()) InputFormatNamed(options.inputFormat);
  dbc::Database database = LoadDbcFiles(options.dbc, options.strictDbc, context.io.err);
  FrameAnnotator annotator(database, context.globals.json);
  std::vector<std::string> logs = options.logs;
  if (logs.empty()) logs.push_back("-");
  DecodeOutput out(context);
  UnreadableReport report(context, options.strict, "");
  for (const std::string& path : logs) {
    // The callback lets the input push out the lines gathered so far. The output is declared
    // before the input and so outlives it.
    LogInput input(path, options.inputFormat, [&out] { out.Flush(); });
    DecodeInput(context, annotator, input, out, report);
  }
  // Needed for the last, partly filled batch, as the destructor does not hand it over. It comes
  // before the report is finished, so the decoded lines are out by then.
  out.Flush();
  report.Finish();
}

// Eight digits for an extended identifier and three for a standard one, filled with zeros:
// standard 26 gives 0x01A. The longest text is 10 characters, which fits the buffer.
std::string IdText(const dbc::Message& message) {
  char text[16];
  std::snprintf(text, sizeof text, message.extended ? "0x%08X" : "0x%03X", message.id);
  return text;
}

// Lists the multiplexer values that select a signal: the ranges 1 to 1 and 3 to 5 give "1,3-5". No
// ranges give an empty text.
std::string RangesText(const dbc::Signal& signal) {
  std::string text;
  for (const dbc::MuxRange& range : signal.muxValues) {
    if (!text.empty()) text += ",";
    text += std::to_string(range.low);
    if (range.high != range.low) text += "-" + std::to_string(range.high);
  }
  return text;
}

struct ListOptions {
  std::vector<std::string> files;
  bool strictDbc = false;
  std::string write;  // a DBC file to write the messages to, or - for standard output
};

// The files read (what a tolerant reading skipped left out) written back as one DBC file.
void WriteDbcFile(Context& context, const dbc::Database& database, const std::string& path) {
  // By now the files are in memory and the new bytes are made before the output is opened, so a
  // path that was also read is truncated only after its content has been used.
  dbc::WrittenDbc written = dbc::WriteDbc(database);
  if (path == "-") {
    context.io.out << written.bytes;
    CheckWritten(context.io.out, "standard output");
    return;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) Fail("cannot write the DBC file " + EscapeText(path) + ": check the path");
  file << written.bytes;
  CheckWritten(file, "the DBC file " + EscapeText(path));
}

// Loads and merges the files, then does one of three things: writes a DBC file, prints JSON, or
// prints text. A path to write to comes first, so --json changes nothing in that case.
void RunListDbc(Context& context, const ListOptions& options) {
  dbc::Database database = LoadDbcFiles(options.files, options.strictDbc, context.io.err);
  if (!options.write.empty()) return WriteDbcFile(context, database, options.write);
  std::ostream& out = context.io.out;
  if (context.globals.json) {
    Json messages = Json::array();
    for (const dbc::Message& message : database.messages) {
      Json one;
      one["id"] = message.id;
      one["extended"] = message.extended;
      one["name"] = message.name;
      one["length"] = message.length;
      one["cycle_ms"] = message.cycleTimeMs ? Json(*message.cycleTimeMs) : Json(nullptr);
      one["sender"] = message.sender;
      Json signals = Json::array();
      for (const dbc::Signal& signal : message.signals) {
        Json s;
        s["name"] = signal.name;
        s["start"] = signal.startBit;
        s["length"] = signal.length;
        s["byte_order"] = signal.order == dbc::ByteOrder::kBigEndian ? "big" : "little";
        s["signed"] = signal.isSigned;
        s["type"] = signal.type == dbc::ValueType::kFloat    ? "float"
                    : signal.type == dbc::ValueType::kDouble ? "double"
                                                             : "integer";
        s["factor"] = signal.factor;
        s["offset"] = signal.offset;
        s["minimum"] = signal.minimum;
        s["maximum"] = signal.maximum;
        s["unit"] = signal.unit;
        s["multiplexer"] = signal.isMultiplexer;
        // The multiplexer is an index into the signals of the same message, and a negative one
        // means that the signal is always present; the name is written in place of the index.
        s["multiplexed_by"] =
            signal.multiplexer >= 0
                ? Json(message.signals[static_cast<std::size_t>(signal.multiplexer)].name)
                : Json(nullptr);
        Json labels = Json::object();
        for (const dbc::ValueLabel& label : signal.labels) {
          // JSON keys are strings, so raw value 3 becomes the key "3". If a raw value is listed
          // twice, the later label stays.
          labels[std::to_string(label.raw)] = label.label;
        }
        s["labels"] = std::move(labels);
        signals.push_back(std::move(s));
      }
      one["signals"] = std::move(signals);
      messages.push_back(std::move(one));
    }
    out << JsonText(messages) << '\n';
    return;
  }
  for (const dbc::Message& message : database.messages) {
    out << IdText(message) << ' ' << message.name << "  " << message.length << " bytes";
    if (message.length > 8) out << " (CAN FD)";
    out << "  cycle ";
    // A cycle time of 0 is shown as "-", like a missing one; the JSON form keeps the 0.
    if (message.cycleTimeMs && *message.cycleTimeMs > 0) {
      out << dbc::FormatValue(*message.cycleTimeMs) << " ms";
    } else {
      out << '-';
    }
    out << "  sender " << (message.sender.empty() ? "-" : message.sender) << '\n';
    for (const dbc::Signal& signal : message.signals) {
      out << "  " << signal.name << "  " << signal.startBit << '|' << signal.length << ' '
          << (signal.order == dbc::ByteOrder::kBigEndian ? "big-endian" : "little-endian") << ' '
          << (signal.type == dbc::ValueType::kFloat    ? "float"
              : signal.type == dbc::ValueType::kDouble ? "double"
              : signal.isSigned                        ? "signed"
                                                       : "unsigned");
      // A negative offset brings its own minus sign and a positive one needs the plus: factor 0.1
      // gives "x0.1 -40" for -40 and "x0.1 +40" for 40.
      out << "  x" << dbc::FormatValue(signal.factor) << (signal.offset < 0 ? " " : " +")
          << dbc::FormatValue(signal.offset);
      // Equal limits, such as 0 and 0, hold no usable range, so the brackets are left out.
      if (signal.maximum > signal.minimum) {
        out << "  [" << dbc::FormatValue(signal.minimum) << '|' << dbc::FormatValue(signal.maximum)
            << ']';
      }
      if (!signal.unit.empty()) out << "  " << signal.unit;
      if (signal.isMultiplexer) out << "  multiplexer";
      // Names the selecting signal and its values, as in "when Mode=1,3-5".
      if (signal.multiplexer >= 0) {
        out << "  when " << message.signals[static_cast<std::size_t>(signal.multiplexer)].name
            << '=' << RangesText(signal);
      }
      if (!signal.labels.empty()) {
        out << "  values ";
        for (std::size_t i = 0; i < signal.labels.size(); ++i) {
          out << (i == 0 ? "" : ", ") << signal.labels[i].raw << '=' << signal.labels[i].label;
        }
      }
      out << '\n';
    }
  }
}

}  // namespace

void AddDbcCommands(CLI::App& app, Context& context) {
  auto decode = std::make_shared<DecodeOptions>();
  CLI::App* decodeCommand = app.add_subcommand(
      "decode",
      "print the frames of logs (any format: qlcan formats; candump lines, ID#DATA lines) with "
      "the signals a DBC file gives them; lines that are no frame are passed on as they are");
  // Each --dbc takes exactly one file, so a log named after it is not taken for another DBC file:
  // --dbc a.dbc --dbc b.dbc run.log gives two DBC files and one log. The policy keeps all of the
  // repeated values.
  decodeCommand
      ->add_option("--dbc", decode->dbc,
                   "DBC FILE of the messages; repeat it to merge several files")
      ->required()
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  decodeCommand
      ->add_option("logs", decode->logs,
                   "logs to read, each in the format of its extension (.log .asc .blf .trc .pcap, "
                   ".gz after a text one), --input-format or its first bytes (default, or -: "
                   "standard input)")
      ->type_name("LOG");
  decodeCommand
      ->add_option("--input-format", decode->inputFormat,
                   "the format of logs without a known extension and of standard input")
      ->type_name("NAME");
  decodeCommand->add_flag("--strict", decode->strict,
                          "stop at the first line that is no frame (default: pass it on)");
  AddStrictDbcOption(decodeCommand, decode->strictDbc);
  decodeCommand->callback([&context, decode] { RunDecode(context, *decode); });

  auto list = std::make_shared<ListOptions>();
  CLI::App* dbcCommand = app.add_subcommand(
      "dbc", "list the messages and signals of DBC files (identifier, length, cycle, bits, scale)");
  dbcCommand->add_option("files", list->files, "DBC FILE (several are merged)")
      ->required()
      ->type_name("FILE");
  AddStrictDbcOption(dbcCommand, list->strictDbc);
  dbcCommand
      ->add_option("--write", list->write,
                   "write the messages read as one DBC FILE instead of listing them (- for "
                   "standard output), in Windows-1252 when the first file was and its text "
                   "fits, else UTF-8")
      ->type_name("FILE");
  dbcCommand->callback([&context, list] { RunListDbc(context, *list); });
}

}  // namespace qlcli
