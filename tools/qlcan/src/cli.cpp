#include "cli.h"

#include <qlcan.h>

#include "commands.h"

#ifndef QLCLI_VERSION
#define QLCLI_VERSION "0"
#endif

namespace qlcli {
namespace {

std::string VersionText() {
  uint8_t major = 0;
  uint8_t minor = 0;
  qlDLL_Version(&major, &minor);
  return std::string("qlcan ") + QLCLI_VERSION + " (library " + std::to_string(major) + "." +
         std::to_string(minor) + ")";
}

// The innermost command given, as far as the parse got.
const CLI::App* Innermost(const CLI::App& app) {
  const CLI::App* current = &app;
  for (;;) {
    auto parsed = current->get_subcommands();
    if (parsed.empty()) return current;
    current = parsed.front();
  }
}

// A missing or unknown command word, named with the commands that would do.
std::string MissingCommandText(const CLI::App& app, const CLI::App& innermost) {
  std::string path = innermost.get_parent() ? innermost.get_name() : "";
  for (const CLI::App* up = innermost.get_parent(); up && up->get_parent(); up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  std::string names;
  for (const CLI::App* sub : innermost.get_subcommands([](const CLI::App*) { return true; })) {
    // A command without a group (the serve worker) is the tool's own, not the user's.
    if (!sub->get_name().empty() && !sub->get_group().empty()) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
  }
  std::string prefix = path.empty() ? "" : path + " ";
  std::string help = "see 'qlcan " + prefix + "--help'";
  std::vector<std::string> left = app.remaining(true);
  if (!left.empty()) {
    return "unknown " + prefix + "command '" + left.front() + "' (" + prefix + "commands: " +
           names + "); " + help;
  }
  return "a " + prefix + "command is required (" + names + "); " + help;
}

}  // namespace

int RunCli(int argc, const char* const* argv, Io io) {
  Context context{io, {}};
  CLI::App app{"Command-line tool of the QL380 USB-CAN adapter.", "qlcan"};
  // Global options are accepted after the sub-command too ("qlcan info --json").
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText);
  app.add_option("--serial", context.globals.serial,
                 "serial number of the adapter to use (default: the only one attached)")
      ->type_name("SN");
  app.add_flag("--json", context.globals.json,
               "machine-readable output of list, info, config, identity, dbc, and of decode and dump --dbc");

  AddDeviceCommands(app, context);
  AddCanCommands(app, context);
  AddServiceCommands(app, context);
  AddFlashCommand(app, context);
  AddServeCommand(app, context);
  AddSlcanCommand(app, context);
  AddDbcCommands(app, context);
  AddConvertCommands(app, context);
  AddBitratesCommand(app, context);
  AddIsotpCommand(app, context);
  AddUdsCommand(app, context);

  int code = 0;
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      code = app.exit(e, io.out, io.err);
    } catch (const CLI::CallForAllHelp& e) {
      code = app.exit(e, io.out, io.err);
    } catch (const CLI::CallForVersion& e) {
      code = app.exit(e, io.out, io.err);
    } catch (const CLI::RequiredError& e) {
      const CLI::App* innermost = Innermost(app);
      if (innermost->get_require_subcommand_min() == 0) throw;
      io.err << "qlcan: " << MissingCommandText(app, *innermost) << "\n";
      return kExitUsage;
    }
    // Data that could not be written (a full disk, a closed pipe) fail the command.
    if (code == 0) CheckWritten(io.out, "standard output");
  } catch (const CLI::ParseError& e) {
    io.err << "qlcan: " << e.what() << "; see 'qlcan --help'\n";
    return kExitUsage;
  } catch (const Failure& failure) {
    io.out.flush();
    io.err << "qlcan: " << failure.what() << "\n";
    return failure.Code();
  } catch (const std::exception& e) {
    // Nothing may end the tool without its one line: not even what no command foresaw.
    io.out.flush();
    io.err << "qlcan: failed: " << e.what() << "\n";
    return kExitFailed;
  }
  return code;
}

}  // namespace qlcli
