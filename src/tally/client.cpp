#include "tally/client.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "config/store.h"
#include "tally/answer_check.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/xml_cleaner.h"

namespace brenvault::tally {
namespace {

constexpr size_t kDefaultRawLogCharLimit = 4000;
constexpr size_t kErrorPreviewBytes = 500;
constexpr size_t kRecogniseBytes = 256;

// The first `limit` code points of valid UTF-8 text.
std::string_view FirstCodePoints(std::string_view text, size_t limit, size_t& count) {
  // Walks from lead byte to lead byte without looking at the continuation bytes, which is why the
  // text has to be valid UTF-8 and start on a character boundary. For "aé" with limit 2, 'a' moves
  // pos to 1 and the lead byte 0xC3 moves it to 3, so count is 2 and three bytes are returned.
  size_t pos = 0;
  count = 0;
  while (pos < text.size() && count < limit) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  // The text may have been cut by bytes in the middle of its last character. That character is
  // counted as one, pos lands past the end, and the clamp returns the bytes that are there.
  return text.substr(0, std::min(pos, text.size()));
}

}  // namespace

struct Client::Fetched {
  // The answer was no data: the transport failed, or Tally answered with an error.
  std::optional<Error> failure;
  std::optional<Error> parse_error;
  // Filled when the transfer ran to its end, even if the XML did not parse; after a broken
  // transfer it stays zero, whereas body_size still holds what arrived.
  AnswerStats stats;
  // The first bytes of the cleaned answer, up to the keep_head_bytes passed to Fetch; empty when
  // the caller asked for none.
  std::string head;
  size_t body_size = 0;  // the whole cleaned answer, also when the parse failed part-way
};

size_t RawLogCharLimit() {
  // Read from the environment on each call, so callers that size a buffer from it and
  // DebugXmlPreview, which cuts the text, each look it up for themselves.
  const char* value = std::getenv("TALLY_RAW_LOG_CHAR_LIMIT");
  if (value == nullptr) return kDefaultRawLogCharLimit;
  // A whole number with an optional sign: "+10" and "-0" count, "-5" and "1e3" do not.
  const auto parsed = ParseTallyInt64(TrimSpace(value));
  // Zero is accepted as a setting and not replaced by the default: DebugXmlPreview then logs the
  // sizes with an empty preview.
  return parsed && *parsed >= 0 ? static_cast<size_t>(*parsed) : kDefaultRawLogCharLimit;
}

// `settings.address` and `http` are used without a check, so both must be set;
// `cached_company_name` is the one callback that may be left empty.
Client::Client(ClientSettings settings, Logger logger, std::shared_ptr<net::HttpClient> http)
    : settings_(std::move(settings)), logger_(std::move(logger)), http_(std::move(http)) {}

Client NewClient(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http,
                 std::chrono::milliseconds timeout) {
  ClientSettings settings;
  settings.request_timeout = timeout;
  settings.address = [&store] { return TallyAddress{store.GetTallyHost(), store.GetTallyPort()}; };
  settings.cached_company_name = [&store] { return store.GetAnyCachedCompanyName(); };
  return Client(std::move(settings), logger.With({{"component", "TallyService"}}), std::move(http));
}

std::string Client::TallyURL() const {
  // Asks the settings again on each call. SendRequest therefore calls this once and uses that one
  // string for the request and its log lines.
  const TallyAddress address = settings_.address();
  return "http://" + address.host + ":" + std::to_string(address.port);
}

Result<AnswerStats> Client::SendRequest(const std::string& request,
                                        const std::function<Status(std::string_view)>& sink,
                                        bool any_status) {
  const std::string url = TallyURL();
  logger_.Debug("Sending request to Tally", {{"url", url}});

  net::HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = url;
  http_request.headers = {{"Content-Type", "application/xml"}};
  http_request.body = request;
  http_request.timeout = settings_.request_timeout;

  XmlCleaner cleaner;
  std::string scratch;
  AnswerStats stats;
  bool headers_seen = false;
  bool sink_failed = false;
  const auto deliver = [&](std::string_view cleaned) -> Status {
    stats.cleaned_size += cleaned.size();
    Status delivered = cleaned.empty() ? Ok() : sink(cleaned);
    sink_failed = !delivered.ok();
    return delivered;
  };

  net::HttpHandlers handlers;
  handlers.on_headers = [&](long status) {
    headers_seen = true;
    stats.status = status;
    logger_.Debug("Tally response received", {{"status", status}});
  };
  // An HTTP error's body is not Tally's data, whatever it looks like: it is read to the end (so the
  // connection can be reused) and dropped.
  const auto data = [&] { return any_status || stats.status == 200; };
  handlers.on_body = [&](std::string_view chunk) -> Status {
    if (!data()) return Ok();
    return deliver(cleaner.Clean(chunk, scratch));
  };

  auto sent = http_->Send(http_request, handlers);
  if (!sent) {
    if (sink_failed) return sent.error();
    if (!headers_seen) {
      logger_.Error("Tally HTTP request failed", {{"url", url}, {"error", sent.error()}});
      return sent.error().Wrap("failed to connect to Tally");
    }
    logger_.Error("Failed to read Tally response body", {{"error", sent.error()}});
    return sent.error().Wrap("failed to read Tally response");
  }
  if (!data()) {
    return Error("Tally answered HTTP " + std::to_string(stats.status) + " instead of data",
                 ErrorCode::kUnavailable);
  }
  scratch.clear();
  cleaner.Finish(scratch);
  if (Status delivered = deliver(scratch); !delivered) return delivered.error();
  logger_.Debug("Tally response body read", {{"size", stats.cleaned_size}});
  return stats;
}

Client::Fetched Client::Fetch(const std::string& request, XmlDecoder& decoder, const Asked& asked,
                              size_t keep_head_bytes) {
  Fetched fetched;
  XmlStreamParser parser(decoder);
  // Enough of the start to recognise an answer that is not XML ("Unknown Request").
  keep_head_bytes = std::max(keep_head_bytes, kRecogniseBytes);
  auto sent = SendRequest(request, [&](std::string_view chunk) -> Status {
    fetched.body_size += chunk.size();
    if (fetched.head.size() < keep_head_bytes) {
      fetched.head.append(chunk.substr(0, keep_head_bytes - fetched.head.size()));
    }
    if (fetched.parse_error) return Ok();  // read to the end so the logged size is the answer's
    if (Status fed = parser.Feed(chunk); !fed) fetched.parse_error = fed.error();
    return Ok();
  });
  if (!sent) {
    if (!fetched.parse_error) fetched.failure = sent.error();
    return fetched;
  }
  fetched.stats = *sent;
  if (!fetched.parse_error) {
    if (fetched.body_size == 0) {
      fetched.failure = Error("Tally sent an empty answer", ErrorCode::kUnavailable);
      return fetched;
    }
    if (Status finished = parser.Finish(); !finished) fetched.parse_error = finished.error();
  }
  // Tally's error in the shape of data wins over what the decoder made of it, and over a parse that
  // it stopped.
  if (Status checked = CheckAnswerFrame(parser.Frame(), asked.shape, asked.company, fetched.head); !checked) {
    if (fetched.parse_error && !parser.Frame().error_element && !parser.Frame().status &&
        !checked.error().Is(ErrorCode::kRefused)) {
      return fetched;  // not XML at all: the parse error says more
    }
    fetched.parse_error.reset();
    fetched.failure = checked.error();
    logger_.Warn("Tally answered with an error", {{"company", asked.company}, {"error", checked.error()}});
  }
  return fetched;
}

bool Client::TestConnection() {
  logger_.Info("Testing Tally connection", {{"url", TallyURL()}});
  // Any HTTP server that answers counts: this only tells whether the address is reachable.
  auto sent = SendRequest(
      BuildVersionRequest(), [](std::string_view) { return Ok(); }, /*any_status=*/true);
  if (!sent) {
    logger_.Error("Tally connection test failed", {{"error", sent.error()}});
    return false;
  }
  logger_.Info("Tally connection successful");
  return true;
}

// `head` may be a short start of the answer or longer than the preview needs; `body_size` must be
// the size of the whole answer, as the truncated flag is worked out from it.
void Client::DebugXmlPreview(const std::string& operation, const std::string& company,
                             const std::string& head, size_t body_size) const {
  const size_t limit = RawLogCharLimit();
  size_t count = 0;
  const std::string_view preview = limit == 0 ? std::string_view() : FirstCodePoints(head, limit, count);
  // Compares bytes with bytes, while the logged previewSize counts characters. For ten two-byte
  // characters and a limit of 4, the preview is 8 bytes of 20: previewSize is 4 and truncated is
  // true.
  const bool truncated = limit == 0 ? body_size > 0 : preview.size() < body_size;
  logger_.Debug("Tally raw XML preview", {{"operation", operation},
                                          {"company", company},
                                          {"bodySize", body_size},
                                          {"previewSize", count},
                                          {"truncated", truncated},
                                          {"preview", preview}});
}

namespace {

// Bytes to keep for a preview of `limit` characters (at most four bytes each).
size_t PreviewBytes(size_t limit) {
  // The default 4000 gives 16000 bytes. A limit too large to multiply by four becomes the largest
  // size_t, which makes Fetch keep the whole answer instead of wrapping round to a small number.
  return limit > (std::numeric_limits<size_t>::max() - 4) / 4 ? std::numeric_limits<size_t>::max()
                                                              : limit * 4;
}

}  // namespace

Result<std::vector<Company>> Client::GetCompanies() {
  logger_.Info("Fetching companies from Tally");
  const std::string cached = settings_.cached_company_name ? settings_.cached_company_name() : "";
  if (!cached.empty()) {
    logger_.Info("Using cached company context for Tally company discovery", {{"company", cached}});
  }
  CompaniesDecoder decoder;
  // The list streams like every other answer; only the start of it is kept, for the diagnostic line.
  const size_t limit = RawLogCharLimit();
  Fetched fetched =
      Fetch(BuildGetCompaniesRequest(cached), decoder, {AnswerShape::kCollection, ""}, PreviewBytes(limit));
  if (fetched.failure) return *fetched.failure;
  size_t count = 0;
  const std::string_view body = FirstCodePoints(fetched.head, limit, count);
  logger_.Warn(
      "TEMP DIAGNOSTIC: full Tally companies XML response",
      {{"bodySize", fetched.body_size}, {"body", body}, {"truncated", body.size() < fetched.body_size}});
  logger_.Debug("Companies response received", {{"bodySize", fetched.body_size}});
  if (fetched.parse_error) {
    logger_.Error("Failed to parse companies XML", {{"error", *fetched.parse_error}});
    return fetched.parse_error->Wrap("failed to parse companies response");
  }
  std::vector<Company> companies = decoder.Finish();
  logger_.Info("Found companies", {{"count", companies.size()}});
  return companies;
}

Result<std::vector<Group>> Client::GetGroups(const std::string& company) {
  logger_.Info("Fetching groups", {{"company", company}});
  GroupsDecoder decoder;
  const size_t keep = std::max(PreviewBytes(RawLogCharLimit()), kErrorPreviewBytes);
  Fetched fetched =
      Fetch(BuildGetGroupsRequest(company), decoder, {AnswerShape::kCollectionOrLines, company}, keep);
  if (fetched.failure) return *fetched.failure;
  const size_t body_size = fetched.body_size;
  DebugXmlPreview("groups_fetch", company, fetched.head, body_size);
  logger_.Debug("Parsing groups XML response", {{"bodySize", body_size}});
  if (fetched.parse_error) {
    logger_.Error(
        "Failed to parse groups XML",
        {{"error", *fetched.parse_error}, {"bodyPreview", fetched.head.substr(0, kErrorPreviewBytes)}});
    return fetched.parse_error->Wrap("failed to parse groups response");
  }
  std::vector<Group> groups = decoder.Finish();
  logger_.Info("Found groups", {{"count", groups.size()}});
  return groups;
}

Result<CompanyChangeProbe> Client::GetCompanyChangeProbe(const std::string& company) {
  logger_.Debug("Fetching company change probe", {{"company", company}});
  CompanyChangeProbeDecoder decoder;
  Fetched fetched =
      Fetch(BuildCompanyChangeProbeRequest(company), decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse company change probe response");
  auto probe = SelectCompanyChangeProbe(decoder.Finish(), company);
  if (!probe) return probe.error().Wrap("unusable company change probe");
  logger_.Debug("Company change probe received", {{"company", company},
                                                  {"altVchID", probe->alt_vch_id},
                                                  {"altMstID", probe->alt_mst_id},
                                                  {"booksFrom", probe->books_from},
                                                  {"bodySize", fetched.body_size}});
  return probe;
}

Result<std::vector<Ledger>> Client::GetLedgers(const std::string& company,
                                               const std::optional<AlterIDFilter>& filter) {
  if (filter) {
    logger_.Info("Fetching ledgers", {{"company", company}, {"filter", AlterIDFormula(*filter)}});
  } else {
    logger_.Info("Fetching ledgers", {{"company", company}});
  }
  LedgersDecoder decoder(&logger_);
  Fetched fetched = Fetch(BuildLedgerExportRequest(company, filter), decoder,
                          // Only the ledgers a filter admits may be none at all.
                          {filter ? AnswerShape::kMayBeEmpty : AnswerShape::kCollectionOrLines, company},
                          PreviewBytes(RawLogCharLimit()));
  if (fetched.failure) return *fetched.failure;
  const size_t body_size = fetched.body_size;
  DebugXmlPreview("ledger_full_fetch", company, fetched.head, body_size);
  logger_.Debug("Ledgers response received", {{"bodySize", body_size}});
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse ledgers response");
  std::vector<Ledger> ledgers = decoder.Finish();
  logger_.Info("Found ledgers", {{"count", ledgers.size()}});
  return ledgers;
}

Result<LedgerScan> Client::GetLedgerAlterIDScan(const std::string& company) {
  logger_.Info("Fetching ledger ALTERID scan", {{"company", company}});
  LedgerScanDecoder decoder;
  Fetched fetched = Fetch(BuildLedgerAlterIDScanRequest(company), decoder,
                          {AnswerShape::kCollectionOrLines, company}, PreviewBytes(RawLogCharLimit()));
  if (fetched.failure) return *fetched.failure;
  const size_t body_size = fetched.body_size;
  DebugXmlPreview("ledger_alterid_scan", company, fetched.head, body_size);
  logger_.Debug("Ledger ALTERID scan response received", {{"bodySize", body_size}});
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse ledger ALTERID probe response");
  LedgerScan scan = decoder.Finish();
  logger_.Info("Found ledger ALTERID scan rows",
               {{"count", scan.rows.size()}, {"available", scan.available}});
  return scan;
}

Status Client::FetchVouchers(const std::string& company, const std::string& from_date,
                             const std::string& to_date, VouchersDecoder& decoder,
                             const std::optional<AlterIDFilter>& filter) {
  if (filter) {
    logger_.Info(
        "Fetching vouchers",
        {{"company", company}, {"from", from_date}, {"to", to_date}, {"filter", AlterIDFormula(*filter)}});
  } else {
    logger_.Info("Fetching vouchers", {{"company", company}, {"from", from_date}, {"to", to_date}});
  }
  auto request = BuildGetVouchersRequest(company, from_date, to_date, filter);
  if (!request) return request.error();
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  logger_.Debug("Vouchers response received", {{"bodySize", fetched.stats.cleaned_size}});
  if (fetched.parse_error) {
    // A voucher that fails its checks is reported as it is; only malformed XML is a parse failure.
    if (!fetched.parse_error->Is(ErrorCode::kInvalidInput)) return *fetched.parse_error;
    return fetched.parse_error->Wrap("failed to parse vouchers response");
  }
  return Ok();
}

Result<std::vector<Voucher>> Client::GetVouchers(
    const std::string& company, const std::string& from_date, const std::string& to_date,
    const std::optional<AlterIDFilter>& filter,
    const std::function<void(const VoucherScanEntry&)>& passed_over) {
  VouchersDecoder decoder;
  if (passed_over) decoder.ObservePassedOver(passed_over);
  if (Status fetched = FetchVouchers(company, from_date, to_date, decoder, filter); !fetched)
    return fetched.error();
  std::vector<Voucher> vouchers = decoder.Finish();
  logger_.Info("Found vouchers", {{"count", vouchers.size()}});
  return vouchers;
}

// No filter is passed on, so the stream covers the period without any restriction on alteration
// IDs.
Status Client::StreamVouchers(const std::string& company, const std::string& from_date,
                              const std::string& to_date, const std::function<Status(Voucher&&)>& each) {
  size_t count = 0;
  // The callback borrows `count` and `each` by reference and is used only during this call. The
  // status from `each` goes back to the decoder, and the voucher is moved, so it is the receiver's
  // to keep.
  VouchersDecoder decoder([&](Voucher&& voucher) {
    ++count;
    return each(std::move(voucher));
  });
  // Vouchers may already have been handed over when this fails; the returned status is the
  // caller's sign that they are incomplete.
  if (Status fetched = FetchVouchers(company, from_date, to_date, decoder); !fetched) return fetched;
  logger_.Info("Found vouchers", {{"count", count}});
  return Ok();
}

Result<VoucherScan> Client::GetVoucherAlterIDScan(const std::string& company, const std::string& from_date,
                                                  const std::string& to_date) {
  logger_.Info("Fetching voucher ALTERID scan", {{"company", company}, {"from", from_date}, {"to", to_date}});
  auto request = BuildVoucherAlterIDScanRequest(company, from_date, to_date);
  if (!request) return request.error();
  VoucherScanDecoder decoder;
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  logger_.Debug("Voucher ALTERID scan response received", {{"bodySize", fetched.stats.cleaned_size}});
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse voucher ALTERID probe response");
  VoucherScan scan = decoder.Finish();
  logger_.Info("Found voucher ALTERID scan rows",
               {{"count", scan.rows.size()}, {"available", scan.available}});
  return scan;
}

Result<bool> Client::StreamVoucherAlterIDScan(const std::string& company, const std::string& from_date,
                                              const std::string& to_date,
                                              const std::function<void(const VoucherScanEntry&)>& each,
                                              const std::optional<AlterIDFilter>& filter) {
  if (filter) {
    logger_.Info(
        "Fetching voucher ALTERID scan",
        {{"company", company}, {"from", from_date}, {"to", to_date}, {"filter", AlterIDFormula(*filter)}});
  } else {
    logger_.Info("Fetching voucher ALTERID scan",
                 {{"company", company}, {"from", from_date}, {"to", to_date}});
  }
  auto request = BuildVoucherAlterIDScanRequest(company, from_date, to_date, filter);
  if (!request) return request.error();
  size_t count = 0;
  VoucherScanDecoder decoder([&](const VoucherScanEntry& entry) {
    ++count;
    each(entry);
  });
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  logger_.Debug("Voucher ALTERID scan response received", {{"bodySize", fetched.stats.cleaned_size}});
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse voucher ALTERID probe response");
  const bool available = decoder.Finish().available;
  logger_.Info("Found voucher ALTERID scan rows", {{"count", count}, {"available", available}});
  return available;
}

Result<std::vector<VoucherDayCount>> Client::GetVoucherDayCounts(const std::string& company,
                                                                 const std::string& from_date,
                                                                 const std::string& to_date) {
  logger_.Debug("Fetching voucher day counts", {{"company", company}, {"from", from_date}, {"to", to_date}});
  auto request = BuildVoucherDayCountsRequest(company, from_date, to_date);
  if (!request) return request.error();
  VoucherDayCountsDecoder decoder;
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse voucher day counts response");
  return decoder.Finish();
}

Result<std::vector<VoucherFingerprint>> Client::GetVoucherFingerprints(
    const std::string& company, const std::string& from_date, const std::string& to_date,
    FingerprintGrain grain, const std::optional<AlterIDFilter>& filter) {
  logger_.Debug("Fetching voucher fingerprints",
                {{"company", company},
                 {"from", from_date},
                 {"to", to_date},
                 {"grain", grain == FingerprintGrain::kMonth ? "month" : "day"}});
  auto request = BuildVoucherFingerprintsRequest(company, from_date, to_date, grain, filter);
  if (!request) return request.error();
  VoucherFingerprintsDecoder decoder;
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  if (fetched.parse_error) return fetched.parse_error->Wrap("failed to parse voucher fingerprints response");
  return decoder.Finish();
}

Result<std::vector<StockItem>> Client::GetStockItems(const std::string& company) {
  logger_.Info("Fetching stock items", {{"company", company}});
  StockItemsDecoder decoder;
  Fetched fetched = Fetch(BuildStockItemsRequest(company), decoder, {AnswerShape::kCollection, company});
  if (fetched.failure) return *fetched.failure;
  if (fetched.parse_error) {
    if (!fetched.parse_error->Is(ErrorCode::kInvalidInput)) return *fetched.parse_error;
    return fetched.parse_error->Wrap("failed to parse stock items response");
  }
  std::vector<StockItem> items = decoder.Finish();
  logger_.Info("Found stock items", {{"count", items.size()}});
  logger_.Debug("Stock items response received", {{"bodySize", fetched.stats.cleaned_size}});

  auto snapshots = GetStockSummaryGodownSnapshots(company, items);
  if (!snapshots) {
    logger_.Warn("Stock summary godown enrichment failed",
                 {{"company", company}, {"error", snapshots.error()}});
    return items;
  }
  std::vector<StockItem> rows = ApplyGodownSnapshots(items, *snapshots);
  logger_.Info("Applied stock summary godown snapshots", {{"count", rows.size()}});
  return rows;
}

Result<GodownSnapshots> Client::GetStockSummaryGodownSnapshots(const std::string& company,
                                                               const std::vector<StockItem>& items) {
  StockSummaryDecoder decoder(KnownUnambiguousStockNames(items));
  Fetched fetched = Fetch(BuildStockSummaryRequest(company), decoder, {AnswerShape::kMayBeEmpty, company});
  if (fetched.failure) return *fetched.failure;
  if (fetched.parse_error) {
    if (!fetched.parse_error->Is(ErrorCode::kInvalidInput)) return *fetched.parse_error;
    return fetched.parse_error->Wrap("failed to parse stock summary response");
  }
  return decoder.Finish();
}

Result<std::vector<OutstandingBill>> Client::FetchOutstandingReport(const std::string& company,
                                                                    const std::string& report_name,
                                                                    const std::string& bill_type) {
  OutstandingDecoder decoder(bill_type);
  Fetched fetched =
      Fetch(BuildOutstandingRequest(company, report_name), decoder, {AnswerShape::kMayBeEmpty, company});
  if (fetched.failure) return *fetched.failure;
  logger_.Debug("Outstanding report response received", {{"bodySize", fetched.stats.cleaned_size}});
  if (fetched.parse_error) return fetched.parse_error->Wrap("XML parse error");
  return decoder.Finish();
}

// All or nothing: if either report fails, the other is dropped, so one side's bills are not
// mistaken for the full picture. The reports are fetched one after the other.
Result<std::vector<OutstandingBill>> Client::GetOutstanding(const std::string& company) {
  logger_.Info("Fetching outstanding", {{"company", company}});
  auto receivables = FetchOutstandingReport(company, "Bills Receivable", "receivable");
  if (!receivables) return receivables.error().Wrap("failed to fetch receivables");
  auto payables = FetchOutstandingReport(company, "Bills Payable", "payable");
  if (!payables) return payables.error().Wrap("failed to fetch payables");
  // Logged before the moves below, which take the contents out of `receivables`.
  logger_.Info("Found outstanding bills",
               {{"receivables", receivables->size()}, {"payables", payables->size()}});
  // Receivables come first, then payables, each in its decoded order: 3 and 2 give five bills with
  // the payables at positions 3 and 4. Moving avoids copying the bills.
  std::vector<OutstandingBill> bills = std::move(*receivables);
  bills.insert(bills.end(), std::make_move_iterator(payables->begin()),
               std::make_move_iterator(payables->end()));
  return bills;
}

Result<ProfitAndLossReport> Client::GetProfitAndLoss(const std::string& company, const std::string& from_date,
                                                     const std::string& to_date) {
  logger_.Info("Fetching profit and loss report",
               {{"company", company}, {"from", from_date}, {"to", to_date}});
  auto request = BuildProfitAndLossRequest(company, from_date, to_date);
  if (!request) return request.error();
  ProfitAndLossDecoder decoder;
  Fetched fetched = Fetch(*request, decoder, {AnswerShape::kLines, company});
  if (fetched.failure) {
    if (!fetched.failure->Is(ErrorCode::kRefused)) return *fetched.failure;
    return fetched.failure->Wrap("tally profit and loss export failed");
  }
  if (fetched.parse_error) {
    if (!fetched.parse_error->Is(ErrorCode::kInvalidInput)) return *fetched.parse_error;
    return fetched.parse_error->Wrap("failed to parse profit and loss response");
  }
  ProfitAndLossReport report = decoder.Finish();
  report.from_date = NormalizeReportDate(from_date);
  report.to_date = NormalizeReportDate(to_date);
  logger_.Info("Found profit and loss rows",
               {{"count", report.rows.size()}, {"netProfit", report.net_profit}});
  return report;
}

std::string NormalizeReportDate(std::string_view text) {
  // Text that does not read as a date is no error here: it comes back without its outer spaces, so
  // a caller cannot rely on the result being a date.
  if (auto iso = RequestDateAsIso(text)) return *iso;
  return std::string(TrimSpace(text));
}

}  // namespace brenvault::tally
