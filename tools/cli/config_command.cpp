#include "config_command.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "config/settings_table.h"
#include "config/store.h"
#include "console.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "exit_codes.h"
#include "manual/manual.h"

namespace brenvault::cli {
namespace {

using nlohmann::json;

// A secret never travels on the command line, where every local account can read it.
Result<json> ReadSecretFromStandardInput() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return Error("no value on standard input", ErrorCode::kInvalidInput);
  return json(text);
}

Result<json> ValueFromArgument(const Setting& setting, const std::string& argument) {
  if (setting.secret) {
    if (argument != "-") {
      return Error("setting " + std::string(setting.key) +
                       " is a secret: give - as its value and the value on standard input",
                   ErrorCode::kInvalidInput);
    }
    return ReadSecretFromStandardInput();
  }
  json value = ParseJsonBounded(argument);
  // What is not JSON is taken as a text (tallyHost 192.168.1.20); the table then says whether a
  // text fits the setting.
  if (value.is_discarded()) return json(argument);
  if (value.is_null()) return Error("a null changes nothing; give a value", ErrorCode::kInvalidInput);
  return value;
}

// What the store wrote, read back by a second store: a write it could only log is caught here.
bool FileHolds(const Logger& logger, const Setting& setting, const json& value) {
  const Store reread(logger);
  ConnectorConfig expected = reread.GetAll();
  if (!SetSettingFromJson(expected, setting, value)) return false;
  return expected == reread.GetAll();
}

int ShowConfig(Store& store) {
  ConnectorConfig config = store.GetAll();
  RemoveSecrets(config);
  JsonWriter writer(JsonStyle{.indent = true});
  WriteConnectorConfig(writer, config);
  std::printf("%s\n", TerminalJson(writer.text()).c_str());
  return kExitOk;
}

int SetConfig(const std::string& key, const std::string& argument) {
  // The key first: a setting no one may set by hand is refused before any value is asked for.
  if (Status allowed = CheckSettingChange(SettingEditor::kAdministrator, key, nullptr); !allowed) {
    return FailWith(kExitUsage, allowed.error().Text());
  }
  const Setting& setting = *FindSetting(key);
  const Logger logger = ConsoleLogger();
  Store store(logger);
  // Who runs the command is the account the system sees: an administrator can write the
  // administrators' folder, a connector user cannot.
  if (!MayChange(SettingEditor::kConnectorUser, setting) && !store.RunByAdministrator()) {
    return FailWith(kExitUsage, "setting " + key +
                                    " is changed only by an administrator (root; on Windows an elevated "
                                    "Administrator): it is kept in " +
                                    store.AdministratorsSettingsPath() + ", which this account cannot write");
  }
  auto value = ValueFromArgument(setting, argument);
  if (!value) return FailWith(kExitUsage, value.error().Text());
  if (Status allowed = CheckSettingChange(SettingEditor::kAdministrator, key, *value); !allowed) {
    return FailWith(kExitUsage, allowed.error().Text());
  }
  store.SetAll(json{{key, *value}});
  if (!FileHolds(logger, setting, *value)) {
    const std::string& path = MayChange(SettingEditor::kConnectorUser, setting)
                                  ? store.ConfigPath()
                                  : store.AdministratorsSettingsPath();
    return FailWith(kExitFailed, "the change did not reach " + path + " (see the messages above)");
  }
  return kExitOk;
}

}  // namespace

int RunConfigCommand(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "set" && (args[1] == "--help" || args[1] == "-h")) {
    static_cast<void>(std::fputs(ConfigSetHelp().c_str(), stdout));
    return kExitOk;
  }
  const bool show = args.size() == 1 && args[0] == "show";
  const bool set = args.size() == 3 && args[0] == "set";
  if (!show && !set) {
    static_cast<void>(std::fputs(ConfigUsage().c_str(), stderr));
    return kExitUsage;
  }
  if (const int unreadable = ConfigFileUnreadable(); unreadable != kExitOk) return unreadable;
  if (set) return SetConfig(args[1], args[2]);
  Store store(ConsoleLogger());
  return ShowConfig(store);
}

}  // namespace brenvault::cli
