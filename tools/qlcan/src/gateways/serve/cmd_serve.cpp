// serve: the adapters as socketcand buses. One worker process per adapter drives it (the library
// holds one device per process); this process multiplexes the clients over TCP with epoll, runs
// the cyclic jobs, throttled subscriptions and statistics from one timerfd, and sends the beacon
// (the server's parts: serve_server.h).
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "numbers.h"
#include "options.h"
#include "serve_server.h"
#include "setup_options.h"

namespace qlcli {
namespace {

using serve::Server;

// Shared by serve and monitor, which both offer the flag.
constexpr const char* kStrictDbcHelp =
    "refuse the DBC file at the first statement that cannot be read, instead of skipping it "
    "with a warning";

// Filled by both serve and monitor, each with an instance of its own, and read by RunServe. The
// values here apply when an option is not given. An empty http means no page, and socketcand
// decides whether a TCP port for clients is opened.
struct ServeOptions {
  std::string listen = "127.0.0.1:29536";
  bool socketcand = true;  // false: the monitor alone (qlcan monitor without --listen)
  std::string http;        // the monitor's ADDRESS:PORT; empty: no monitor
  bool noToken = false;
  bool openBrowser = false;  // monitor --open
  std::string dbc;
  bool strictDbc = false;
  std::vector<std::string> pairs;  // the page's diagnostic pairs
  std::vector<std::string> serials;
  std::vector<std::string> recordings;  // log files the monitor shows
  CanSetupOptions setup;
  bool beacon = false;
  std::size_t maxClients = 16;
  std::size_t clientQueue = serve::kClientQueueBytes;
};

#ifdef QLCLI_MONITOR
// The monitor with recordings and no bus: it serves the page until SIGINT or SIGTERM.
void RunRecordings(Context& context, const monitor::MonitorOptions& options) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before civetweb's threads start, so that they inherit it and sigwait gets it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The empty second argument stands where buses would go; the recordings come in through the
  // options.
  monitor::Monitor monitor(options, {});
  for (const std::string& warning : monitor.DbcWarnings()) {
    context.io.err << "warning: " << warning << '\n';
  }
  monitor.Start();
  monitor.Announce(context.io.err);
  int received = 0;
  // Holds this thread until one of the two signals arrives. Which one it was makes no difference:
  // returning destroys the monitor.
  sigwait(&stop, &received);
}
#endif

// Goes from checks to effects: addresses, setup and option combinations first, then the adapters'
// serial numbers, and only then the server and its workers. The code after each Fail or UsageFail
// relies on their not returning.
void RunServe(Context& context, const ServeOptions& options) {
  std::size_t maxClients = options.maxClients;
  std::size_t clientQueue = options.clientQueue;
  // Stays zeroed without socketcand, and is then not used, since Listen hangs on the same
  // condition.
  sockaddr_in address{};
  if (options.socketcand)
    address = ParseListenAddress(options.listen, "--listen", "127.0.0.1:29536");
  uint32_t setup = options.setup.ResolveSetup();
  uint8_t idMode = options.setup.idMode;
#ifdef QLCLI_MONITOR
  std::optional<monitor::MonitorOptions> monitorOptions;
  if (!options.http.empty()) {
    monitorOptions.emplace();
    monitorOptions->http = options.http;
    monitorOptions->noToken = options.noToken;
    monitorOptions->openBrowser = options.openBrowser;
    monitorOptions->dbcPath = options.dbc;
    monitorOptions->strictDbc = options.strictDbc;
    monitorOptions->pairs = options.pairs;
    // The bit rate is handed on only when the user gave it; otherwise the monitor's options keep
    // their own default. The option pointer is tested first because it may be null.
    if (options.setup.bitrateOption && options.setup.bitrateOption->count() > 0) {
      monitorOptions->bitrate = options.setup.bitrate;
    }
    monitorOptions->recordings = options.recordings;
  }
#else
  // In such a build the monitor command ends here too, as its http has a default.
  if (!options.http.empty()) Fail("this qlcan was built without the monitor (civetweb)");
#endif
  // These options affect only the page, so without one they are refused instead of being silently
  // ignored.
  if (options.http.empty() &&
      (options.noToken || !options.dbc.empty() || options.strictDbc || !options.pairs.empty())) {
    UsageFail("--no-token, --dbc, --strict-dbc and --pair belong to --http");
  }

  std::vector<std::string> wanted = options.serials;
  // The global serial number goes in front, so with a global A and --serial B the order is A, B,
  // and the bus names follow that order. If both name the same adapter, the check for duplicates
  // below catches it.
  if (!context.globals.serial.empty()) wanted.insert(wanted.begin(), context.globals.serial);
#ifdef QLCLI_MONITOR
  // Recordings alone: no adapter is opened.
  if (monitorOptions && !options.recordings.empty() && wanted.empty() && !options.socketcand) {
    // Leaves before the attached adapters are looked up, so recordings can be shown with nothing
    // plugged in. A serial number or --listen takes the path below instead, where the recordings
    // go to AttachMonitor along with the rest of the options.
    RunRecordings(context, *monitorOptions);
    return;
  }
#endif
  // Each adapter is looked for among those before it: in A, B, A the third is found at position 0.
  // An adapter has one worker process, so it can be served only once.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (std::find(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i), wanted[i]) !=
        wanted.begin() + static_cast<std::ptrdiff_t>(i)) {
      UsageFail("adapter " + wanted[i] + " is named twice");
    }
  }
  // Read once and used twice, as the default when no adapter is named and as the list that named
  // ones must be in. The check below thus cannot fail for the default.
  std::vector<std::string> attached = AdapterSerials();
  if (wanted.empty()) wanted = attached;
  if (wanted.empty()) {
    Fail(
        "no adapter found: connect one, or see 'qlcan list --all' for the devices the driver sees");
  }
  for (const std::string& serial : wanted) {
    if (std::find(attached.begin(), attached.end(), serial) == attached.end()) {
      Fail("no adapter with serial number " + serial + " is attached: see 'qlcan list'");
    }
  }

  // The port and the trial of the monitor's options come before StartWorkers, so that a refusal
  // there does not come after adapters were opened.
  Server server(context.io, maxClients, clientQueue);
  server.Prepare();
  if (options.socketcand) server.Listen(address);
#ifdef QLCLI_MONITOR
  // The monitor's options and its DBC file are checked before any adapter is opened.
  if (monitorOptions) monitor::Monitor check(*monitorOptions, {});
#endif
  server.StartWorkers(wanted, setup, idMode);
#ifdef QLCLI_MONITOR
  // The trial monitor was destroyed at the end of its own statement; the server is given the same
  // options again for the one that serves the page.
  if (monitorOptions) server.AttachMonitor(*monitorOptions);
#endif
  if (options.beacon) server.EnableBeacon();
  // Comes after the workers, the monitor and the beacon are set up, and just before Run takes over
  // this thread.
  server.PrintReady();
  server.Run();
}

}  // namespace

// Registers three subcommands: serve, monitor and the hidden serve-worker. Nothing runs here; the
// work is done in the callbacks, which the parser calls once the command line is read. They hold
// `context` by reference, so it has to outlive the parsing.
void AddServeCommand(CLI::App& app, Context& context) {
  // The parser writes into these fields after this function has returned. The callback's copy of
  // the shared pointer keeps them alive until then, so it must go on capturing `options` by value.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "share adapters with socketcand clients (python-can interface=\"socketcand\"): each "
      "adapter is a bus named qlcan0, qlcan1, ... in the order of --serial (all attached "
      "adapters when none is given); runs until Ctrl-C or SIGTERM");
  serve
      ->add_option("--listen", options->listen,
                   "TCP address to listen on (default 127.0.0.1:29536; 0.0.0.0:29536 opens it "
                   "to the network)")
      ->type_name("ADDRESS:PORT");
  // One value per --serial: what follows it is never taken for a second serial number.
  serve->add_option("--serial", options->serials, "adapter to serve, repeated for several")
      ->type_name("SN")
      ->allow_extra_args(false);
  AddCanSetupOptions(serve, options->setup);
  serve->add_flag("--beacon", options->beacon,
                  "announce the buses by UDP broadcast to port 42000 every 2 s");
  serve->add_option("--max-clients", options->maxClients, "clients at once, 1 to 1024 (default 16)")
      ->transform(NumberIn(1, 1024))
      ->type_name("N");
  // The upper limit 1 << 28 is the 268435456 of the help text; change both together.
  serve
      ->add_option("--client-queue", options->clientQueue,
                   "bytes waiting for one client at most, 4096 to 268435456; frames beyond are "
                   "dropped and counted (default 1048576)")
      ->transform(NumberIn(4096, 1 << 28))
      ->type_name("BYTES");
  serve
      ->add_option("--http", options->http,
                   "also serve the monitor's web page on this address (127.0.0.1:8080; see "
                   "'qlcan monitor')")
      ->type_name("ADDRESS:PORT");
  serve->add_flag("--no-token", options->noToken,
                  "the page needs no token (only with a loopback --http address)");
  serve->add_option("--dbc", options->dbc, "DBC file whose signals the page shows")
      ->type_name("FILE");
  serve->add_flag("--strict-dbc", options->strictDbc, kStrictDbcHelp);
  // Each --pair takes a single value, so several pairs mean repeating the option.
  serve
      ->add_option("--pair", options->pairs,
                   "diagnostic pair TX:RX whose ISO-TP payloads the page shows decoded, repeated "
                   "for several "
                   "(default 7E0-7E7:7E8-7EF and 18DAxxF1:18DAF1xx)")
      ->type_name("TX:RX")
      ->allow_extra_args(false);
  serve->callback([&context, options] { RunServe(context, *options); });

  // The monitor: the same server with the page and, unless --listen is given, no socketcand port.
  auto monitorOptions = std::make_shared<ServeOptions>();
  // A non-empty address is what makes RunServe set up the page. In serve it is empty until --http
  // is given.
  monitorOptions->http = "127.0.0.1:8080";
  CLI::App* monitorCommand = app.add_subcommand(
      "monitor",
      "the buses in a web browser: a table of identifiers, trace, plots, transmit, signals from "
      "a DBC file; prints the address to open (with its token) and runs until Ctrl-C or SIGTERM");
  monitorCommand
      ->add_option("--http", monitorOptions->http,
                   "address of the page (default 127.0.0.1:8080; port 0 picks a free one)")
      ->type_name("ADDRESS:PORT");
  monitorCommand->add_option("--dbc", monitorOptions->dbc, "DBC file whose signals the page shows")
      ->type_name("FILE");
  monitorCommand->add_flag("--strict-dbc", monitorOptions->strictDbc, kStrictDbcHelp);
  monitorCommand
      ->add_option("--pair", monitorOptions->pairs,
                   "diagnostic pair TX:RX whose ISO-TP payloads the page shows decoded, repeated "
                   "for several "
                   "(default 7E0-7E7:7E8-7EF and 18DAxxF1:18DAF1xx)")
      ->type_name("TX:RX")
      ->allow_extra_args(false);
  // Without allow_extra_args(false) a list option would go on taking values, and in "--serial SN
  // FILE" the recording would be read as a second serial number.
  monitorCommand
      ->add_option("--serial", monitorOptions->serials, "adapter to show, repeated for several")
      ->type_name("SN")
      ->allow_extra_args(false);
  // Kept for the callback, which has to ask whether the option was given.
  CLI::Option* listen =
      monitorCommand
          ->add_option("--listen", monitorOptions->listen,
                       "also share the buses with socketcand clients on this TCP address")
          ->type_name("ADDRESS:PORT");
  monitorCommand->add_flag("--no-token", monitorOptions->noToken,
                           "the page needs no token (only with a loopback --http address)");
  monitorCommand->add_flag("--open", monitorOptions->openBrowser,
                           "open the page (with its token) in the user's browser once it serves");
  AddCanSetupOptions(monitorCommand, monitorOptions->setup);
  // Positional, so whatever is not an option or its value counts as a recording.
  monitorCommand
      ->add_option("FILE", monitorOptions->recordings,
                   "recordings to show, each a bus of the page (every log format read; without "
                   "--serial no adapter is opened)")
      ->type_name("FILE");
  monitorCommand->callback([&context, monitorOptions, listen] {
    // The address cannot show whether --listen was given, since it has a default either way, so
    // the option's count decides. This has to be set before RunServe reads it.
    monitorOptions->socketcand = listen->count() > 0;
    RunServe(context, *monitorOptions);
  });

  // The worker of one adapter, started by serve itself with its link on fd 3.
  struct WorkerOptions {
    std::string serial;
    uint32_t setup = 0;
    uint8_t idMode = 0;
  };
  auto worker = std::make_shared<WorkerOptions>();
  CLI::App* workerCommand = app.add_subcommand("serve-worker", "");
  // An empty group name keeps the command out of the help.
  workerCommand->group("");
  workerCommand->add_option("--serial", worker->serial)->required();
  // The setup arrives as one number already worked out, not as the options it came from, so the
  // full 32-bit range is let through.
  workerCommand->add_option("--setup", worker->setup)->transform(NumberIn(0, 0xFFFFFFFF));
  workerCommand->add_option("--id-mode", worker->idMode)->transform(NumberIn(0, 1));
  workerCommand->callback([worker] {
    // SIGINT reaches the whole group from a terminal; the server decides when a worker ends.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // The mask of blocked signals is inherited through fork and exec. If the parent had SIGTERM
    // blocked, the worker would start that way and could not be ended by it.
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    signal(SIGINT, SIG_IGN);
    // Ends the process with the worker's result as exit status, so nothing that follows the
    // parsing in the main program runs in a worker. The 3 is the descriptor of its link.
    std::exit(serve::RunServeWorker(worker->serial, worker->setup, worker->idMode, 3));
  });
}

}  // namespace qlcli
