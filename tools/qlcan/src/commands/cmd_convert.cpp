// convert: logs of any format into one of any format, merged in time order; formats: what each
// format holds.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "escape_text.h"
#include "log_files.h"

namespace qlcli {
namespace {

// Merges logs into one output log in time order, and lists the known log formats. A conversion
// checks its paths and format names before it opens anything, gives each input a Source, then
// repeatedly writes the earliest record held by the sources and refills the source it came from.
// An output that may be replaced is written under a partial name and renamed only after LogOutput
// has finished. The format list comes from logs::AllFormats and is printed as JSON or text.
struct ConvertOptions {
  std::vector<std::string> files;  // IN... OUT
  std::string format;
  std::string inputFormat;
  bool strict = false;
};

// Two spellings of one path and two links to one file count as the same, since stat follows links
// and the device and inode numbers are compared. If either path cannot be examined, such as an
// output that does not exist yet, only equal text makes them the same.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat one {
  }, two{};
  if (a == b) return true;
  return ::stat(a.c_str(), &one) == 0 && ::stat(b.c_str(), &two) == 0 && one.st_dev == two.st_dev &&
         one.st_ino == two.st_ino;
}

// One input and the record it holds next.
struct Source {
  std::unique_ptr<LogInput> input;
  logs::LogRecord record;
  // False once the input has ended; the merge then passes over this source and its record.
  bool has = false;
};

// Reads on past unreadable items, handing each to the report, until the source holds a record or
// has ended. The merge calls it once per source at the start and again after each record written.
void Advance(Source& source, UnreadableReport& report) {
  logs::Unreadable unreadable;
  for (;;) {
    logs::ReadStatus status = source.input->Next(source.record, unreadable);
    if (status == logs::ReadStatus::kRecord) {
      source.has = true;
      return;
    }
    if (status == logs::ReadStatus::kEnd) {
      source.has = false;
      return;
    }
    report.Add(source.input->Name(), unreadable);
  }
}

void RunConvert(Context& context, const ConvertOptions& options) {
  if (options.files.size() < 2)
    UsageFail("convert needs IN... OUT: one log or more, then the log to write");
  std::vector<std::string> inputs(options.files.begin(), options.files.end() - 1);
  const std::string& output = options.files.back();
  // The results of this lookup and the next are dropped: they run here so that the format names
  // are examined before any log is opened or created.
  if (!options.inputFormat.empty()) InputFormatNamed(options.inputFormat);
  OutputFormatOf(output, options.format);
  int fromInput = 0;
  for (const std::string& path : inputs) {
    if (path == "-") ++fromInput;
    // "-" stands for a stream and not a file, so it is left out of the comparison on either side.
    if (path != "-" && output != "-" && SameFile(path, output)) {
      UsageFail(EscapeText(output) + " is read and would be written: give the output another name");
    }
  }
  if (fromInput > 1) UsageFail("- (standard input) can be read once only");

  std::vector<Source> sources(inputs.size());
  UnreadableReport report(context, options.strict, "nothing was written");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    sources[i].input = std::make_unique<LogInput>(inputs[i], options.inputFormat);
  }
  // The log is written under a name of its own and takes its name when it is whole, so that a
  // failure leaves no half log behind and an existing file as it was.
  // Only a regular file (or a new one) is replaced so: a device, a pipe or a link is written
  // as it is.
  struct stat info {};
  // lstat looks at a link itself, where stat would look at its target, so a link counts as not
  // replaceable and is written through. A failing lstat is taken to mean a new file.
  bool replaceable =
      output != "-" && (::lstat(output.c_str(), &info) != 0 || S_ISREG(info.st_mode));
  std::string partial = replaceable ? output + ".partial" : output;
  try {
    // The partial name no longer ends in the extension of the output, so the format is worked out
    // from the final name and passed on by name: out.asc is written as out.asc.partial, still in
    // the format that .asc selects.
    LogOutput out(context, partial,
                  options.format.empty() && output != "-"
                      ? std::string(OutputFormatOf(output, "").name)
                      : options.format);
    // Each source must hold its first record, or be known to have ended, before the loop can
    // compare them.
    for (Source& source : sources) Advance(source, report);
    for (;;) {
      Source* next = nullptr;
      for (Source& source : sources) {
        // Only the records held at the moment are compared, so the order within one input is kept
        // as it is. The strict comparison gives ties to the input named first: with 5, 3 and 3
        // held, the second source is written next.
        if (source.has && (next == nullptr || source.record.nanos < next->record.nanos)) {
          next = &source;
        }
      }
      if (next == nullptr) break;
      out.Write(next->record);
      Advance(*next, report);
    }
    // The output object lives inside the try block, so it is finished and destroyed before the
    // file is renamed, and destroyed before the handler removes it after an exception.
    out.Finish();
  } catch (...) {
    if (partial != output) std::remove(partial.c_str());
    throw;
  }
  if (partial != output && std::rename(partial.c_str(), output.c_str()) != 0) {
    std::remove(partial.c_str());
    Fail("cannot write the log file " + EscapeText(output) + ": " + std::strerror(errno));
  }
  report.Finish();
}

void RunFormats(Context& context) {
  if (context.globals.json) {
    Json list = Json::array();
    for (const logs::FormatInfo& format : logs::AllFormats()) {
      list.push_back({{"name", format.name},
                      {"extension", format.extension.empty() ? Json() : Json(format.extension)},
                      {"read", format.reader != nullptr},
                      {"write", format.writer != nullptr},
                      {"gzip", format.text && format.reader != nullptr},
                      {"holds", format.holds}});
    }
    context.io.out << JsonText(list) << "\n";
    return;
  }
  for (const logs::FormatInfo& format : logs::AllFormats()) {
    std::string extension(format.extension.empty() ? "-" : format.extension);
    // A readable text format shows its extension twice, plain and with .gz added, as in ".log
    // .log.gz".
    if (format.text && format.reader != nullptr && !format.extension.empty()) {
      extension += " " + extension + ".gz";
    }
    // The comma appears only when both sides exist, which gives "read, written", "read" or
    // "written".
    std::string modes = std::string(format.reader ? "read" : "") +
                        (format.reader && format.writer ? ", " : "") +
                        (format.writer ? "written" : "");
    context.io.out << format.name << "  " << extension << "  " << modes << ": " << format.holds
                   << "\n";
  }
}

}  // namespace

void AddConvertCommands(CLI::App& app, Context& context) {
  // The options are filled while the command line is parsed, after this function has returned, so
  // the callback shares their ownership. The context is captured by reference and has to outlive
  // the app.
  auto convert = std::make_shared<ConvertOptions>();
  CLI::App* command = app.add_subcommand(
      "convert",
      "write the frames of logs (any format, several merged in time order) to a log "
      "of any format");
  command
      ->add_option("files", convert->files,
                   "IN... OUT: the logs to read (- for standard input), each in the format of "
                   "its extension (.log .asc .blf .trc .pcap, .gz after a text one), "
                   "--input-format or its first bytes; then the log to write (- for standard "
                   "output), in the format of its extension or --format")
      ->required()
      ->type_name("IN... OUT");
  command->add_option("--format", convert->format, "the format of OUT (qlcan formats)")
      ->type_name("NAME");
  command
      ->add_option("--input-format", convert->inputFormat,
                   "the format of inputs without a known extension and of standard input")
      ->type_name("NAME");
  command->add_flag("--strict", convert->strict,
                    "stop at the first line or object that cannot be read (default: warn and "
                    "skip it)");
  command->callback([&context, convert] { RunConvert(context, *convert); });

  CLI::App* formats = app.add_subcommand(
      "formats", "list the log formats: their names, extensions and what they hold");
  formats->callback([&context] { RunFormats(context); });
}

}  // namespace qlcli
