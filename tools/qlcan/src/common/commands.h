// Registration of the command families; each adds its sub-commands to the tool's parser.
#pragma once

#include <CLI/CLI.hpp>

#include "common.h"

namespace qlcli {

struct Context {
  Io io;
  Globals globals;
};

void AddDeviceCommands(CLI::App& app, Context& context);   // list, info, identity
void AddCanCommands(CLI::App& app, Context& context);      // send, dump, replay
void AddServiceCommands(CLI::App& app, Context& context);  // config, mem
void AddFlashCommand(CLI::App& app, Context& context);     // flash
void AddServeCommand(CLI::App& app, Context& context);     // serve (socketcand server)
void AddSlcanCommand(CLI::App& app, Context& context);     // slcan
void AddDbcCommands(CLI::App& app, Context& context);      // decode, dbc
void AddConvertCommands(CLI::App& app, Context& context);  // convert, formats
void AddBitratesCommand(CLI::App& app, Context& context);  // bitrates (in the CAN family)
void AddIsotpCommand(CLI::App& app, Context& context);     // isotp send, recv, dump
void AddUdsCommand(CLI::App& app, Context& context);       // uds

}  // namespace qlcli
