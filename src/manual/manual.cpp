/*
 * Builds the help texts and manual pages of the two programs from one set of data. CliManual and
 * ServiceManual fill a ProgramManual; UsageText prints part of it in aligned terminal columns, and
 * ManPage prints its sections as roff source. ConfigSetHelp lists the administrator's settings
 * without a ProgramManual, through the same column layout. The settings entries are read from the
 * settings table at each call, while commands, exit statuses and paths are fixed text that must be
 * kept in step with the programs by hand. Nothing is kept between calls.
 */
#include "manual/manual.h"

#include <algorithm>

#include "config/settings_table.h"

namespace brenvault {
namespace {

// One entry per setting an administrator may change, in table order. The text is the expected
// value, the default and the description, then the notes that apply. The period is added here, so
// a description in the table goes without one.
std::vector<ManualEntry> AdministratorSettings() {
  std::vector<ManualEntry> entries;
  for (const Setting& setting : Settings()) {
    if (!MayChange(SettingEditor::kAdministrator, setting)) continue;
    std::string text = ExpectedValue(setting) + ", default " + std::string(setting.default_text) + ": " +
                       std::string(setting.description) + ".";
    if (setting.editor == SettingEditor::kConnectorUser) text += " Connector users may change it too.";
    // A value typed on the command line shows in process listings and shell history, which
    // standard input avoids.
    if (setting.secret) text += " A secret: give - as the value and the value on standard input.";
    entries.push_back({std::string(setting.key), std::move(text)});
  }
  return entries;
}

// Shared by the usage text and the manual page. Codes 4 to 8 belong to status alone, and 1 has a
// second use in verify, where it means that a month differs.
std::vector<ManualEntry> CliExitStatus() {
  return {
      {"0", "Success; for status, everything is well."},
      {"1", "The operation failed; the message says why."},
      {"2", "A wrong command line, an unknown setting or a value of the wrong type; nothing was written."},
      {"3", "config.json cannot be read or is not a settings file; nothing was written."},
      {"4", "status: the service does not answer on its control channel."},
      {"5", "status: the connector is not paired with a cloud account."},
      {"6", "status: Tally does not answer at the configured address."},
      {"7", "status: the cloud does not answer."},
      {"8", "status: the last sync ended in an error."},
  };
}

// Used in both programs' pages. The paths are the Linux ones; the Windows folder is named only in
// the first entry's text.
std::vector<ManualEntry> ConnectorFiles() {
  return {
      {"/var/lib/brenvault-connector/config.json",
       "The settings (PROGRAMDATA\\brenvault-connector on Windows). Credentials are stored protected with a "
       "key bound to this machine."},
      {"/var/lib/brenvault-connector/logs/", "One JSON-lines file per log stream and day."},
      {"/opt/brenvault/updater.json", "The installed version and what the last update check found."},
  };
}

std::vector<ManualEntry> ConnectorEnvironment() {
  return {{"PROGRAMDATA", "The folder that holds brenvault-connector/ instead of /var/lib."}};
}

// Roff treats a leading dot or quote as a request and a backslash as an escape.
std::string RoffText(std::string_view text) {
  std::string out;
  // Starts true because the text may open an output line. Where it follows ".B " instead, the
  // extra \& does no harm: it prints nothing and has no width.
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A plain hyphen may come out as a typographic one; \- keeps options such as --json
      // searchable and fit to copy from the page.
      out += "\\-";
    } else {
      out += c;
    }
    // Updated after every character, so a dot or quote that follows a line feed inside the text is
    // guarded too.
    line_start = c == '\n';
  }
  return out;
}

void RoffSection(std::string& page, std::string_view title, const std::vector<ManualEntry>& entries) {
  // An empty list leaves no heading without a body behind.
  if (entries.empty()) return;
  page.append(".SH ").append(title).append("\n");
  for (const ManualEntry& entry : entries) {
    // .TP takes the next line as the tag and what follows as its indented text, so a term must be
    // a single line: a line feed in it would push the remainder into the text.
    page.append(".TP\n.B ")
        .append(RoffText(entry.term))
        .append("\n")
        .append(RoffText(entry.text))
        .append("\n");
  }
}

constexpr size_t kTerminalWidth = 100;

// Words joined into lines no wider than the terminal, each after `indent` spaces but the first.
std::string Wrapped(std::string_view text, size_t indent) {
  std::string out;
  // The caller has already filled the first `indent` columns, so counting starts there, and column
  // == indent means that this line holds no word yet.
  size_t column = indent;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The 1 is the space before the word. With an indent of 44, a line has room for 56 columns of
    // text. A longer word is not split: on an empty line it is written whole and runs past the
    // edge.
    if (column > indent && column + 1 + word.size() > kTerminalWidth) {
      out.append("\n").append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out.append(word);
    column += word.size();
    // Steps over the space just found; after the last word this lands past the end, which stops
    // the loop.
    start = end + 1;
  }
  return out;
}

void TerminalEntries(std::string& text, std::string_view title, const std::vector<ManualEntry>& entries) {
  if (entries.empty()) return;
  size_t width = 0;
  for (const ManualEntry& entry : entries) width = std::max(width, entry.term.size());
  // Without the cap one long term would squeeze all the texts against the right edge. Among the
  // CLI's commands the tally term has 47 characters, so the term column is 40 wide.
  width = std::min<size_t>(width, 40);
  text.append(title).append(":\n");
  for (const ManualEntry& entry : entries) {
    text.append("  ").append(entry.term);
    // A term beyond the cap has a line to itself, and its text starts on the next one in the usual
    // column. The test also keeps the unsigned subtraction below from wrapping around. In a column
    // of 40, "status [--json]" has 15 characters and gets 25 spaces.
    if (entry.term.size() > width) {
      text.append("\n  ").append(width, ' ');
    } else {
      text.append(width - entry.term.size(), ' ');
    }
    // width + 4 is where the text starts: two spaces, the term column, two more spaces. If these
    // gaps change, the number must change with them, or continuation lines no longer align.
    text.append("  ").append(Wrapped(entry.text, width + 4)).append("\n");
  }
}

}  // namespace

ProgramManual CliManual() {
  ProgramManual manual;
  manual.name = "brenvault-cli";
  // Besides standing in the page's title, section 1 makes both renderers head the command list as
  // commands; another number gives options.
  manual.section = 1;
  manual.summary = "the Brenvault connector's support command";
  manual.synopsis = {"brenvault-cli COMMAND [ARGUMENT...]"};
  manual.description = {
      "brenvault-cli pairs the connector headlessly, shows and changes its settings, reports whether it "
      "works, collects what support needs, and runs Tally gateway operations for diagnosis.",
      "Commands that change config.json must be run by an account that may write it: root, or a member "
      "of the brenvault group."};
  manual.commands = {
      {"status [--json]",
       "Whether the service runs, the connector is paired, the last sync, progress while a sync runs, "
       "whether Tally and the cloud answer, the installed version and any pending update. The exit status "
       "says what is wrong first, for monitoring."},
      {"config show", "Print config.json with every secret removed."},
      {"config set KEY VALUE",
       "Change one setting. VALUE is JSON (9000, true, \"text\"); what is not JSON is taken as text. An "
       "unknown key, a setting the connector keeps itself, or a value of the wrong type is refused and "
       "nothing is written. \"config set --help\" lists the settings."},
      {"support-bundle [FILE]",
       "Write one archive for support (tar.gz here, zip on Windows): the last days' logs, config.json "
       "without secrets, updater.json, the versions, and facts about the machine and the service."},
      {"verify [COMPANY] [--repair]",
       "Whether the cloud's copy of each company's vouchers is whole: per month, Tally's own count, the "
       "connector's kept index and the cloud's baseline side by side; only the months that differ are "
       "listed. Exit status 0 when whole, 1 when a month differs. With --repair, a company that differs "
       "is read whole at its next sync, which sends what the cloud lacks and reports what Tally no longer "
       "holds. Costs Tally about as much as a sync's deletion check."},
      {"pair", "Pair this connector with a cloud account: prints a code to enter in the phone app."},
      {"unpair", "Forget the connector's credentials."},
      {"whoami", "The connector ID, whether it is paired, and the API base URL, as JSON."},
      {"control [--port P] TYPE [PAYLOAD-JSON]", "Send one control request to the running service."},
      {"tally [--host HOST] [--port PORT] OPERATION ...",
       "Run a Tally gateway operation (companies, ledger-scan, vouchers, stock-summary, bills-receivable, "
       "pnl, test) and print JSON lines."},
      {"decode KIND FILE", "Decode a saved Tally answer and print JSON lines."},
      {"help", "Print this help."},
  };
  manual.settings_intro = "The settings an administrator may change with config set:";
  // Only ManPage reads these: the usage text leaves the settings out, and config set --help lists
  // them.
  manual.settings = AdministratorSettings();
  manual.exit_status = CliExitStatus();
  manual.files = ConnectorFiles();
  manual.environment = ConnectorEnvironment();
  manual.see_also = {"brenvault-service(8)"};
  return manual;
}

// Settings, files and environment come from the same helpers as in CliManual, so a change there
// shows in both pages. The exit statuses are its own. The control port in the description is plain
// text, not taken from kControlPort.
ProgramManual ServiceManual() {
  ProgramManual manual;
  manual.name = "brenvault-service";
  manual.section = 8;
  manual.summary = "the Brenvault connector's sync service";
  manual.synopsis = {"brenvault-service", "brenvault-service --help | --version"};
  manual.description = {
      "brenvault-service copies a business's accounting data from Tally to the Brenvault cloud: "
      "companies, groups, ledgers, vouchers, stock, outstanding bills and the profit and loss report. It "
      "syncs on a timer and on request, and answers a control channel on 127.0.0.1:9123 that the desktop "
      "app and brenvault-cli use.",
      "Under systemd it runs as the unit brenvault-service.service and reports readiness; run from a "
      "terminal it logs to the console too and stops on Ctrl+C. When a member of the brenvault group "
      "signs in to a desktop, it starts the desktop app in that session.",
      "The connector's settings are in config.json; change them with brenvault-cli config set."};
  manual.commands = {{"--help", "Print this help."}, {"--version", "Print the version."}};
  manual.settings_intro = "The settings of config.json an administrator may change:";
  manual.settings = AdministratorSettings();
  manual.exit_status = {{"0", "Stopped as asked."}, {"1", "Could not start or run; the log says why."}};
  manual.files = ConnectorFiles();
  manual.environment = ConnectorEnvironment();
  manual.see_also = {"brenvault-cli(1)", "systemctl(1)", "journalctl(1)"};
  return manual;
}

std::string UsageText(const ProgramManual& manual) {
  std::string text;
  for (const std::string& line : manual.synopsis) {
    // Later forms are indented by seven spaces, the length of "usage: ", to line up under the
    // first.
    text.append(text.empty() ? "usage: " : "       ").append(line).append("\n");
  }
  TerminalEntries(text, manual.section == 1 ? "commands" : "options", manual.commands);
  TerminalEntries(text, "exit status", manual.exit_status);
  return text;
}

std::string ConfigUsage() {
  return "usage: brenvault-cli config show | config set KEY VALUE | config set --help\n"
         "  e.g. config set tallyHost 192.168.1.20   config set tallyPort 9000\n";
}

// The keys that any connector user may set are named by hand in this text, while the note on each
// entry of the list comes from the table, so moving a setting from one editor to the other means
// changing both. The line breaks are placed by hand too, as this part does not go through Wrapped.
std::string ConfigSetHelp() {
  std::string text =
      "usage: brenvault-cli config set KEY VALUE\n"
      "VALUE is JSON (9000, true, \"text\"); what is not JSON is taken as text.\n"
      "tallyHost, tallyPort, autoSync, syncIntervalMinutes and diagnosticLoggingUntil are kept in "
      "config.json\n"
      "and any connector user may set them; the others only an administrator (root; on Windows an elevated\n"
      "Administrator), in the administrators' own file (settings.json in "
      "/var/lib/brenvault-connector-admin,\n"
      "or the install folder on Windows). Their copies in config.json are ignored.\n";
  TerminalEntries(text, "settings", AdministratorSettings());
  return text;
}

std::string ManPage(const ProgramManual& manual, std::string_view version, std::string_view date) {
  std::string upper = manual.name;
  // Converts ASCII letters only, whatever the locale: brenvault-cli becomes BRENVAULT-CLI.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  std::string page;
  // .TH has to come before the page's other macros. Date and version go between quotes unescaped,
  // so neither may contain a double quote.
  page.append(".TH ").append(upper).append(" ").append(std::to_string(manual.section));
  page.append(" \"")
      .append(date)
      .append("\" \"Brenvault ")
      .append(version)
      .append("\" \"Brenvault connector\"\n");
  // Tools that index manual pages, such as mandb, read name and summary from this section and
  // expect them in the form "name \- summary".
  page.append(".SH NAME\n")
      .append(RoffText(manual.name))
      .append(" \\- ")
      .append(RoffText(manual.summary))
      .append("\n");
  page.append(".SH SYNOPSIS\n");
  // .br ends the output line; without it roff would fill several forms into one line.
  for (const std::string& line : manual.synopsis) page.append(".B ").append(RoffText(line)).append("\n.br\n");
  page.append(".SH DESCRIPTION\n");
  for (const std::string& paragraph : manual.description) page.append(RoffText(paragraph)).append("\n.PP\n");
  RoffSection(page, manual.section == 1 ? "COMMANDS" : "OPTIONS", manual.commands);
  // Written out instead of calling RoffSection because the intro stands between heading and
  // entries; without settings the intro is dropped as well.
  if (!manual.settings.empty()) {
    page.append(".SH SETTINGS\n").append(RoffText(manual.settings_intro)).append("\n");
    for (const ManualEntry& entry : manual.settings) {
      page.append(".TP\n.B ")
          .append(RoffText(entry.term))
          .append("\n")
          .append(RoffText(entry.text))
          .append("\n");
    }
  }
  RoffSection(page, "EXIT STATUS", manual.exit_status);
  RoffSection(page, "ENVIRONMENT", manual.environment);
  RoffSection(page, "FILES", manual.files);
  if (!manual.see_also.empty()) {
    page.append(".SH SEE ALSO\n");
    for (size_t i = 0; i < manual.see_also.size(); ++i) {
      // Each reference has its own source line, and roff joins them with spaces, as in
      // "systemctl(1), journalctl(1)". The last gets no comma, and its line feed follows the loop.
      page.append(i == 0 ? "" : ",\n").append(RoffText(manual.see_also[i]));
    }
    page.append("\n");
  }
  return page;
}

}  // namespace brenvault
