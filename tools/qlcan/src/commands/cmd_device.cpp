// list, info and identity: what is attached, what it runs, and the chip's USB identity.
#include <qlcan.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"

namespace qlcli {
namespace {

// Lists what is attached, reports what an adapter runs, and reads or programs its USB identity.
// Commands that work on one adapter settle its serial number with ChooseAdapter and then keep an
// OpenAdapter alive in their scope, because the identity and configuration calls take no serial
// number and rely on the device being open. Changing the identity reads the present one first, so
// that fields not given keep their values. Results go to standard output as text, or as JSON where
// the command has such a form.
constexpr const char* kAdapterDescription = QL_ADAPTER_DESCRIPTION;

// Makes one of two listings, each with its own numbering: adapters by position, or with --all USB
// devices by index. Text is printed entry by entry, while JSON is gathered and printed at the end,
// so a failure halfway leaves the earlier text lines but no JSON.
void RunList(Context& context, bool all) {
  std::ostream& out = context.io.out;
  bool json = context.globals.json;
  Json entries = Json::array();
  if (!all) {
    int32_t count = qlCAN_ListDevices();
    // A negative count reports a failed query; zero is a valid answer and leaves the loop with
    // nothing to do.
    if (count < 0) Fail("listing adapters failed: the USB driver lacks the listing call");
    for (int32_t i = 0; i < count; ++i) {
      char serial[64] = {};
      int32_t status = qlCAN_GetSerial(static_cast<uint32_t>(i), serial);
      if (status != QL_FT_OK) {
        Fail("reading the serial number of adapter " + std::to_string(i) +
             " failed: " + StatusText(status));
      }
      if (json) {
        entries.push_back({{"position", i}, {"serial", serial}});
      } else {
        out << i << " " << serial << "\n";
      }
    }
    // The note goes to standard error, so standard output stays empty. With --json an empty array
    // is printed and tells the same.
    if (count == 0 && !json) context.io.err << "qlcan: no adapter found\n";
  } else {
    int32_t count = qlUSB_ListDevices();
    if (count < 0) Fail("listing USB devices failed: the driver's count query failed");
    for (int32_t i = 0; i < count; ++i) {
      char serial[64] = {};
      char description[128] = {};
      int32_t status = qlUSB_GetSerial(static_cast<uint32_t>(i), serial);
      // The description is asked for only after the serial number was read, so status keeps the
      // first failure for the message below.
      if (status == QL_FT_OK) status = qlUSB_GetDesc(static_cast<uint32_t>(i), description);
      if (status != QL_FT_OK) {
        Fail("reading the texts of USB device " + std::to_string(i) +
             " failed: " + StatusText(status));
      }
      if (json) {
        entries.push_back({{"index", i}, {"serial", serial}, {"description", description}});
      } else {
        out << i << " " << serial << " " << description << "\n";
      }
    }
  }
  if (json) out << JsonText(entries) << "\n";
}

// The identity as the library call fills it. The texts are C strings in fixed arrays that start
// out zeroed.
struct Identity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t maxPower = 0;
  char manufacturer[32] = {};
  char description[64] = {};
};

// Reads from the device that is open at the time; the serial number is used only in the failure
// text. A caller has to keep an OpenAdapter for the adapter alive around the call.
Identity ReadIdentity(const std::string& serial) {
  Identity identity;
  int32_t status = qlUSB_EE_Read(&identity.vendorId, &identity.productId, &identity.maxPower,
                                 identity.manufacturer, identity.description);
  if (status != QL_FT_OK) {
    Fail("reading the USB identity of " + serial + " failed: " + StatusText(status));
  }
  return identity;
}

// One name and value per line. The identifiers are printed in hexadecimal and the power in
// decimal, while IdentityJson gives all three as plain numbers.
void PrintIdentity(std::ostream& out, const Identity& identity) {
  out << "vendor-id " << Hex16(identity.vendorId) << "\n"
      << "product-id " << Hex16(identity.productId) << "\n"
      << "max-power " << identity.maxPower << "\n"
      << "manufacturer " << identity.manufacturer << "\n"
      << "description " << identity.description << "\n";
}

Json IdentityJson(const Identity& identity) {
  return {{"vendorId", identity.vendorId},
          {"productId", identity.productId},
          {"maxPower", identity.maxPower},
          {"manufacturer", identity.manufacturer},
          {"description", identity.description}};
}

void RunInfo(Context& context) {
  std::ostream& out = context.io.out;
  bool json = context.globals.json;
  uint8_t major = 0;
  uint8_t minor = 0;
  qlDLL_Version(&major, &minor);
  std::string library = std::to_string(major) + "." + std::to_string(minor);

  // Without an adapter (and without --serial) the library version is all there is to tell.
  if (context.globals.serial.empty() && qlCAN_ListDevices() == 0) {
    if (json) {
      out << JsonText({{"library", library}}) << "\n";
    } else {
      out << "library " << library << "\n";
    }
    return;
  }
  std::string serial = ChooseAdapter(context.globals);

  // The firmware queries open the driver's device 0 and close it again; they go first, before
  // the adapter is opened by its serial number for the rest. When the adapter is not device 0
  // everything else is still printed, and the reason follows.
  std::string notZero = NotDeviceZero(serial, "reading the firmware version and checksum");
  std::string firmware;
  uint16_t sum = 0;
  // An empty text means that the adapter is device 0 and can be asked. Otherwise firmware and sum
  // stay unset, and the output below leaves them out.
  if (notZero.empty()) {
    { OpenAdapter probe(serial); }  // an adapter held by another program is named as such
    uint8_t version[2] = {};
    uint8_t checksum[2] = {};
    // These queries report success as 0, and the configuration read further down does the same.
    if (qlFW_Version(&version[0], &version[1]) != 0) {
      Fail("the adapter did not answer the firmware version query: power-cycle it and retry");
    }
    if (qlFW_Checksum(&checksum[0], &checksum[1]) != 0) {
      Fail("the adapter did not answer the firmware checksum query: power-cycle it and retry");
    }
    firmware = std::to_string(version[0]) + "." + std::to_string(version[1]);
    // The first byte is the high one: 0x12 and 0x34 give 0x1234.
    sum = static_cast<uint16_t>(checksum[0] << 8 | checksum[1]);
  }

  // Stays open until the function returns, as the configuration and identity reads below both need
  // it. It comes after the firmware queries, which open and close the device themselves.
  OpenAdapter open(serial);
  uint16_t words[4] = {};
  if (qlCFG_Read(&words[0], &words[1], &words[2], &words[3]) != 0) {
    Fail("the adapter did not answer the configuration read: power-cycle it and retry");
  }
  Identity identity = ReadIdentity(serial);

  if (json) {
    Json info = {{"library", library}, {"serial", serial}};
    // The two fields are left out, not set to null, when the adapter could not be asked.
    if (notZero.empty()) {
      info["firmware"] = firmware;
      info["checksum"] = sum;
    }
    info["config"] = {words[0], words[1], words[2], words[3]};
    info["identity"] = IdentityJson(identity);
    out << JsonText(info) << "\n";
  } else {
    out << "library " << library << "\n"
        << "serial " << serial << "\n";
    if (notZero.empty()) {
      out << "firmware " << firmware << "\n"
          << "checksum " << Hex16(sum) << "\n";
    }
    out << "config " << Hex16(words[0]) << " " << Hex16(words[1]) << " " << Hex16(words[2]) << " "
        << Hex16(words[3]) << "\n";
    PrintIdentity(out, identity);
  }
  // Comes after the output, so the caller gets all that could be read and still sees the command
  // fail.
  if (!notZero.empty()) Fail(notZero);
}

struct IdentityOptions {
  // An empty optional means that the option was not given and the chip's value is kept. This sets
  // it apart from a given 0 or an empty text.
  std::optional<uint16_t> vendorId, productId, maxPower;
  std::optional<std::string> manufacturer, description;
  bool yes = false;
};

// Fills the fields not given from the chip and programs all five in one call. The checks that need
// no adapter come first, so a wrong command line fails before a device is opened.
void RunIdentitySet(Context& context, const IdentityOptions& options) {
  if (!options.vendorId && !options.productId && !options.maxPower && !options.manufacturer &&
      !options.description) {
    UsageFail(
        "identity set needs at least one of --vendor-id, --product-id, --max-power, "
        "--manufacturer, --description");
  }
  // The size counts bytes, so a character that takes several bytes in UTF-8 uses up more than one
  // of the places.
  if (options.manufacturer && options.manufacturer->size() > QL_MANUFACTURER_MAX) {
    UsageFail("--manufacturer takes at most " + std::to_string(QL_MANUFACTURER_MAX) +
              " characters");
  }
  if (options.description && options.description->size() > QL_DESCRIPTION_MAX) {
    UsageFail("--description takes at most " + std::to_string(QL_DESCRIPTION_MAX) +
              " characters");
  }
  const std::optional<uint16_t>& vendorId = options.vendorId;
  const std::optional<uint16_t>& productId = options.productId;
  const std::optional<uint16_t>& maxPower = options.maxPower;

  std::string serial = ChooseAdapter(context.globals, true);
  OpenAdapter open(serial);
  // The programming call takes the whole identity, so the present values are needed for what the
  // user left out.
  Identity identity = ReadIdentity(serial);
  std::string manufacturer = options.manufacturer.value_or(identity.manufacturer);
  std::string description = options.description.value_or(identity.description);
  // Checked on the texts as they will be programmed, not on the options alone: a new manufacturer
  // text within its own limit can still be too long together with the description already in the
  // chip.
  if (manufacturer.size() + description.size() > QL_MANUFACTURER_AND_DESCRIPTION_MAX) {
    UsageFail("the manufacturer and the description take at most " +
              std::to_string(QL_MANUFACTURER_AND_DESCRIPTION_MAX) + " characters together (" +
              std::to_string(manufacturer.size()) + " + " + std::to_string(description.size()) +
              ")");
  }
  // Another description makes the device vanish from every program that finds adapters by it.
  if (options.description && *options.description != kAdapterDescription && !options.yes) {
    UsageFail("identity set --description '" + *options.description +
              "' makes the device no adapter: it vanishes from 'qlcan list' and from every "
              "program that looks for adapters by their description (--serial still reaches it): "
              "repeat with --yes");
  }
  // The first step that changes the chip. Every check that can refuse the command has run by now,
  // so a refusal leaves the identity untouched.
  int32_t status = qlUSB_EE_Program(
      vendorId.value_or(identity.vendorId), productId.value_or(identity.productId),
      maxPower.value_or(identity.maxPower), manufacturer.c_str(), description.c_str());
  if (status != QL_FT_OK) {
    Fail("programming the USB identity of " + serial + " failed: " + StatusText(status));
  }
  // Looks at the resulting description and not at the option, so the note also appears when only
  // the power is changed on a device whose description already differed.
  if (description != kAdapterDescription) {
    context.io.err << "qlcan: " << serial
                   << " no longer lists as an adapter; reach it with --serial " << serial
                   << " to set the description back\n";
  }
}

}  // namespace

void AddDeviceCommands(CLI::App& app, Context& context) {
  // The callbacks run after this function has returned, so the flag and the options further down
  // are held by shared pointers that the callbacks copy.
  auto all = std::make_shared<bool>(false);
  CLI::App* list = app.add_subcommand("list", "list the attached adapters (position, serial)");
  list->add_flag("--all", *all, "every device the USB driver sees (index, serial, description)");
  list->callback([&context, all] { RunList(context, *all); });

  CLI::App* info = app.add_subcommand(
      "info", "library version; with an adapter its firmware, configuration and identity");
  info->callback([&context] { RunInfo(context); });

  CLI::App* identity = app.add_subcommand("identity", "the USB identity in the chip's EEPROM");
  // Plain "identity" is refused: exactly one of show, set and reset has to follow.
  identity->require_subcommand(1);
  CLI::App* show = identity->add_subcommand("show", "print vendor and product ID, power, texts");
  show->callback([&context] {
    std::string serial = ChooseAdapter(context.globals, true);
    // Has to stay in scope until the identity is read; a temporary object would close the device
    // too early.
    OpenAdapter open(serial);
    Identity read = ReadIdentity(serial);
    if (context.globals.json) {
      context.io.out << JsonText(IdentityJson(read)) << "\n";
    } else {
      PrintIdentity(context.io.out, read);
    }
  });

  // Shared by set and reset, whose --yes flags write the same field. Only one of the two can be
  // given in a run, so they do not disturb each other.
  auto options = std::make_shared<IdentityOptions>();
  CLI::App* set = identity->add_subcommand(
      "set", "change fields; the serial number and everything else stay as they are");
  // The bounds of this option and the next are those of a 16-bit number, so a value that passes
  // fits the uint16_t field it is stored in.
  set->add_option("--vendor-id", options->vendorId, "USB vendor ID")
      ->transform(NumberIn(0, 0xFFFF, Range::kHex))
      ->type_name("ID");
  set->add_option("--product-id", options->productId, "USB product ID")
      ->transform(NumberIn(0, 0xFFFF, Range::kHex))
      ->type_name("ID");
  // USB lets a device draw at most 500 mA.
  set->add_option("--max-power", options->maxPower, "maximum power in mA, 0 to 500")
      ->transform(NumberIn(0, 500))
      ->type_name("MA");
  set->add_option("--manufacturer", options->manufacturer,
                  "manufacturer text (" + std::to_string(QL_MANUFACTURER_MAX) + " characters; " +
                      std::to_string(QL_MANUFACTURER_AND_DESCRIPTION_MAX) +
                      " with the description)")
      ->type_name("TEXT");
  set->add_option("--description", options->description,
                  "description (" + std::to_string(QL_DESCRIPTION_MAX) +
                      " characters); anything but the adapter's own makes the device no adapter "
                      "to qlcan")
      ->type_name("TEXT");
  set->add_flag("--yes", options->yes,
                "confirm a description other than the adapter's own ('" +
                    std::string(kAdapterDescription) + "')");
  set->callback([&context, options] { RunIdentitySet(context, *options); });

  CLI::App* reset = identity->add_subcommand(
      "reset", "program the default identity, including the serial number QL000001");
  reset->add_flag("--yes", options->yes, "confirm: every adapter reset gets the same serial");
  reset->callback([&context, options] {
    // The confirmation is asked for before an adapter is chosen or opened, so without --yes the
    // device is not touched.
    if (!options->yes) {
      UsageFail(
          "identity reset gives the adapter the serial number QL000001, the same as every "
          "other adapter reset this way: repeat with --yes");
    }
    std::string serial = ChooseAdapter(context.globals, true);
    OpenAdapter open(serial);
    // Takes no argument and acts on the device held open by the line above. Unlike set, it does
    // not read the present identity first, so nothing of it is carried over.
    int32_t status = qlUSB_EE_ProgramToDefault();
    if (status != QL_FT_OK) {
      Fail("programming the default identity failed: " + StatusText(status));
    }
  });
}

}  // namespace qlcli
