/*
 * Runs one Tally operation and prints its records as JSON lines. RunTallyCommand builds a client
 * for a live gateway and RunDecodeCommand one whose answers come from a saved file; both use
 * RunOperation, except that the bills, stock-summary and pnl kinds are decoded in RunDecodeCommand
 * itself. Records gather in a Lines object. Callers return through Fail when a request fails and
 * call Print only after success, which keeps partly decoded results off standard output.
 */
#include "tally_commands.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "console.h"
#include "core/json_writer.h"
#include "file_answer_client.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "tally/client.h"
#include "tally/xml_stream.h"

namespace brenvault::cli {
namespace {

using tally::Client;

// Errors print once, as the gateway words them; the gateway's own log lines stay out of the way.
int Fail(const Error& error) {
  static_cast<void>(std::fprintf(stderr, "%s\n", Printable(error.Text(), /*keep_line_feeds=*/true).c_str()));
  return 1;
}

// The JSON lines of a command. A large answer's lines go to a private spool file rather than
// memory, and reach standard output only once everything decoded: a failure prints nothing there.
class Lines {
 public:
  template <typename Record>
  void Add(const Record& record) {
    // One writer for every line: its storage grows once, not per record.
    writer_.Clear();
    tally::WriteJson(writer_, record);
    AddRaw(writer_.text());
  }
  template <typename Record>
  void AddAll(const std::vector<Record>& records) {
    for (const Record& record : records) Add(record);
  }
  void AddRaw(std::string_view json) {
    AppendTerminalJson(pending_, json);
    pending_ += '\n';
    // Output below kSpillBytes (1 << 20, or 1,048,576 bytes) stays in memory and no file is
    // created; from there on, lines move to the spool in batches.
    if (pending_.size() >= kSpillBytes) Spill();
  }
  // A full disk or a closed pipe is a failure, not a success with part of the output.
  int Print() {
    // Once a spool exists, the last batch still sits in pending_ and has to follow the rest, or
    // the output would lose its tail.
    if (spool_.is_open()) Spill();
    // Failures of earlier spills surface here, because AddRaw has no return value to report them
    // with.
    if (spool_error_) return Fail(*spool_error_);
    if (spool_.is_open()) {
      // Closed before CopySpool opens the same path for reading. A failed close ends the command,
      // because the spooled data may then be incomplete.
      if (Status closed = spool_.Close(); !closed)
        return Fail(closed.error().Wrap("cannot spool the output"));
      if (Status copied = CopySpool(); !copied) return Fail(copied.error());
    } else if (!WriteOut(pending_)) {
      return CannotWrite();
    }
    // fwrite may have done no more than fill stdio's buffer; the flush brings out a write error
    // while the exit code can still show it.
    if (std::fflush(stdout) != 0) return CannotWrite();
    return 0;
  }

 private:
  static constexpr size_t kSpillBytes = 1 << 20;

  static int CannotWrite() {
    static_cast<void>(std::fputs("cannot write the output\n", stderr));
    return 1;
  }
  static bool WriteOut(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  }

  void Spill() {
    if (spool_error_) return;
    if (!spool_.is_open()) {
      auto folder = platform::PrivateTempFolder::Create(platform::SystemTempFolder(), "brenvault-cli-");
      if (!folder) return Remember(folder.error());
      folder_ = std::move(*folder);
      auto file =
          platform::OutputFile::CreateNew(folder_.path() + "/lines.jsonl", platform::FileAccess::kPrivate);
      if (!file) return Remember(file.error());
      spool_ = std::move(*file);
    }
    if (Status written = spool_.Write(pending_); !written) return Remember(written.error());
    pending_.clear();
  }
  void Remember(const Error& error) {
    spool_error_ = error.Wrap("cannot spool the output");
    pending_.clear();
  }

  Status CopySpool() const {
    auto input = platform::InputFile::Open(spool_.path());
    if (!input) return input.error().Wrap("cannot read the spooled output");
    std::vector<char> buffer(1 << 16);
    // Copies in blocks of up to 65,536 bytes, so memory use does not grow with the spool. A read
    // of zero bytes marks its end.
    for (;;) {
      auto got = input->Read(buffer.data(), buffer.size());
      if (!got) return got.error().Wrap("cannot read the spooled output");
      if (*got == 0) return Ok();
      if (!WriteOut(std::string_view(buffer.data(), *got))) return Error("cannot write the output");
    }
  }

  JsonWriter writer_;
  std::string pending_;
  // Declared before spool_ and so destroyed after it: the file object goes first, then the folder
  // that holds the file.
  platform::PrivateTempFolder folder_;
  platform::OutputFile spool_;
  std::optional<Error> spool_error_;
};

int Usage(const char* text) {
  static_cast<void>(std::fputs(text, stderr));
  return 2;
}

std::string Available(bool available) {
  return std::string("{\"available\":") + (available ? "true" : "false") + "}";
}

// Runs one operation on a client and prints what it returns.
int RunOperation(Client& client, const std::string& operation, const std::vector<std::string>& args) {
  Lines lines;
  // An operation with too few arguments fails this test, matches no later name and falls through
  // to the usage text at the end. Surplus arguments are ignored.
  const auto need = [&](size_t count) { return args.size() >= count; };
  const auto print = [&](auto result) -> int {
    if (!result) return Fail(result.error());
    lines.AddAll(*result);
    return lines.Print();
  };
  if (operation == "companies") return print(client.GetCompanies());
  if (operation == "groups" && need(1)) return print(client.GetGroups(args[0]));
  if (operation == "ledgers" && need(1)) return print(client.GetLedgers(args[0]));
  if (operation == "vouchers" && need(3)) {
    // A voucher answer can run to gigabytes: each voucher becomes a line as it is decoded.
    Status streamed = client.StreamVouchers(args[0], args[1], args[2], [&](tally::Voucher&& voucher) {
      lines.Add(voucher);
      return Ok();
    });
    // Vouchers already added go away with `lines` on this return, so a stream that breaks halfway
    // prints none of them.
    if (!streamed) return Fail(streamed.error());
    return lines.Print();
  }
  if (operation == "stock" && need(1)) return print(client.GetStockItems(args[0]));
  if (operation == "outstanding" && need(1)) return print(client.GetOutstanding(args[0]));
  if (operation == "ledger-scan" && need(1)) {
    auto scan = client.GetLedgerAlterIDScan(args[0]);
    if (!scan) return Fail(scan.error());
    lines.AddAll(scan->rows);
    // This closing line follows the rows and is there even when the scan has none, so a reader of
    // the output should expect one line that is not a record.
    lines.AddRaw(Available(scan->available));
    return lines.Print();
  }
  if (operation == "voucher-scan" && need(3)) {
    auto scan = client.GetVoucherAlterIDScan(args[0], args[1], args[2]);
    if (!scan) return Fail(scan.error());
    lines.AddAll(scan->rows);
    lines.AddRaw(Available(scan->available));
    return lines.Print();
  }
  if (operation == "pnl" && need(3)) {
    auto report = client.GetProfitAndLoss(args[0], args[1], args[2]);
    if (!report) return Fail(report.error());
    lines.Add(*report);
    return lines.Print();
  }
  if (operation == "test") {
    const bool connected = client.TestConnection();
    std::printf("{\"connected\":%s}\n", connected ? "true" : "false");
    return connected ? 0 : 1;
  }
  return Usage(
      "usage: brenvault-cli tally [--host HOST] [--port PORT] OPERATION ...\n"
      "  companies | groups COMPANY | ledgers COMPANY | ledger-scan COMPANY | vouchers COMPANY FROM TO |\n"
      "  voucher-scan COMPANY FROM TO | stock COMPANY | outstanding COMPANY | pnl COMPANY FROM TO | test\n");
}

}  // namespace

int RunTallyCommand(const std::vector<std::string>& args) {
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // Options are recognised in any position, also after the operation. One that stands last, with
    // no value behind it, is not taken as an option and lands in `rest`.
    if ((args[i] == "--host" || args[i] == "--port") && i + 1 < args.size()) {
      if (args[i] == "--host") {
        host = args[++i];
      } else {
        // stoll throws when the text does not begin with a number and when the number is out of
        // range; both become a usage error here instead of ending the process.
        try {
          port = std::stoll(args[++i]);
        } catch (const std::exception&) {
          return Usage("brenvault-cli: --port takes a number\n");
        }
      }
      continue;
    }
    rest.push_back(args[i]);
  }
  // An empty operation name matches nothing in RunOperation, so this leads to the usage text. The
  // client makes no request, which is why a null HTTP client will do.
  if (rest.empty())
    return RunOperation(*std::make_unique<Client>(tally::ClientSettings{}, QuietLogger(), nullptr), "", rest);

  // The configuration supplies what the options leave open.
  std::unique_ptr<Store> store;
  // Opened only if an option is missing: with both --host and --port given, the command does not
  // depend on the configuration. The fallbacks below rely on this same condition for a non-null
  // `store`.
  if (!host || !port) store = std::make_unique<Store>(QuietLogger());
  tally::ClientSettings settings;
  const std::string chosen_host = host ? *host : store->GetTallyHost();
  const int64_t chosen_port = port ? *port : store->GetTallyPort();
  settings.address = [=] { return tally::TallyAddress{chosen_host, chosen_port}; };
  // Captures the pointer variable by reference, which holds because `store` is declared before the
  // client and so outlives it.
  if (store) settings.cached_company_name = [&store] { return store->GetAnyCachedCompanyName(); };
  Client client(settings, QuietLogger(), net::MakeHttpClient());
  return RunOperation(client, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
}

int RunDecodeCommand(const std::vector<std::string>& args) {
  constexpr const char* kDecodeUsage =
      "usage: brenvault-cli decode KIND FILE\n"
      "  KIND: companies groups ledgers ledger-scan vouchers voucher-scan stock-items stock-summary\n"
      "        bills-receivable bills-payable pnl\n";
  if (args.size() != 2) return Usage(kDecodeUsage);
  const std::string& kind = args[0];
  tally::ClientSettings settings;
  // A placeholder address: FileAnswerHttpClient answers from the file, so nothing connects to it.
  settings.address = [] { return tally::TallyAddress{"saved-answer", 0}; };
  Client client(settings, QuietLogger(), std::make_shared<FileAnswerHttpClient>(args[1]));
  // Dates only shape the request, which a saved answer never sees.
  const std::vector<std::string> company_and_dates = {"", "20000101", "20000101"};

  // The three entries above satisfy the largest argument check in RunOperation, need(3);
  // operations that take one argument use the empty company alone.
  if (kind == "stock-items") return RunOperation(client, "stock", company_and_dates);
  if (kind == "companies" || kind == "groups" || kind == "ledgers" || kind == "ledger-scan" ||
      kind == "vouchers" || kind == "voucher-scan") {
    return RunOperation(client, kind, company_and_dates);
  }
  Lines lines;
  if (kind == "bills-receivable" || kind == "bills-payable") {
    const bool receivable = kind == "bills-receivable";
    auto bills = client.FetchOutstandingReport("", receivable ? "Bills Receivable" : "Bills Payable",
                                               receivable ? "receivable" : "payable");
    if (!bills)
      return Fail(
          bills.error().Wrap(receivable ? "failed to fetch receivables" : "failed to fetch payables"));
    lines.AddAll(*bills);
    return lines.Print();
  }
  if (kind == "stock-summary" || kind == "pnl") {
    tally::StockSummaryDecoder summary(std::nullopt);
    tally::ProfitAndLossDecoder pnl;
    // Both decoders exist, but only the chosen one is fed. The cast gives the conditional operator
    // a common base type, which it cannot find by itself for two different decoder classes.
    tally::XmlDecoder& decoder = kind == "pnl" ? static_cast<tally::XmlDecoder&>(pnl) : summary;
    tally::XmlStreamParser parser(decoder);
    auto sent = client.SendRequest("", [&](std::string_view chunk) { return parser.Feed(chunk); });
    Status parsed = sent ? parser.Finish() : Status(sent.error());
    if (!parsed) {
      const bool syntax = parsed.error().Is(ErrorCode::kInvalidInput);
      const char* context = kind == "pnl" ? "failed to parse profit and loss response"
                                          : "failed to parse stock summary response";
      // kInvalidInput gets the parsing context in front; other errors keep their own text, as they
      // may not concern the XML at all.
      return Fail(syntax ? parsed.error().Wrap(context) : parsed.error());
    }
    if (kind == "pnl") {
      lines.Add(pnl.Finish());
      return lines.Print();
    }
    // One line per item and godown: an item with two snapshots gives two lines, and an item
    // without any gives none.
    for (const auto& [item, snapshots] : summary.Finish()) {
      for (const auto& snapshot : snapshots) {
        JsonWriter json;
        json.BeginObject().Member("item", item).Member("godown", snapshot.godown);
        json.Member("closingBalance", snapshot.closing_balance)
            .Member("closingValue", snapshot.closing_value);
        json.EndObject();
        lines.AddRaw(json.text());
      }
    }
    return lines.Print();
  }
  return Usage(kDecodeUsage);
}

}  // namespace brenvault::cli
