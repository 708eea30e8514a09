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
               "machine-readable output of list, info, config, identity");

  AddDeviceCommands(app, context);
  AddCanCommands(app, context);
  AddServiceCommands(app, context);
  AddFlashCommand(app, context);
  AddServeCommand(app, context);
  AddSlcanCommand(app, context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, io.out, io.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, io.out, io.err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, io.out, io.err);
  } catch (const CLI::ParseError& e) {
    io.err << "qlcan: " << e.what() << "; see 'qlcan --help'\n";
    return kExitUsage;
  } catch (const Failure& failure) {
    io.out.flush();
    io.err << "qlcan: " << failure.what() << "\n";
    return failure.Code();
  }
  return 0;
}

}  // namespace qlcli
