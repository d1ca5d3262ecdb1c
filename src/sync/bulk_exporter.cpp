/*
 * Writes records to a CSV file in a private temporary folder and uploads that file with an HTTP
 * PUT. Begin prepares the folder, its lock, the file and the header; each Add appends rows through
 * a small buffer; CsvExport::Upload flushes, closes and sends. An error on the way is kept in the
 * export's state and comes out at the upload, so callers check one result at the end. Destroying
 * the export removes its folder, and RemoveLeftovers sweeps up after processes that never got that
 * far.
 */
#include "sync/bulk_exporter.h"

#include <optional>

#include "core/url.h"
#include "platform/files.h"
#include "sync/csv_rows.h"

namespace brenvault::sync {
namespace {

// A threshold, not a limit: a buffer at 4000 bytes that gains a 300-byte record is written out
// whole, as 4300.
constexpr size_t kWriteBuffer = 4096;
constexpr std::chrono::seconds kUploadTimeout{300};
// The sweep matches this shorter stem and new folders get the longer prefix. The prefix must go on
// starting with the stem, or the sweep would miss the folders made here.
constexpr char kFolderPrefixStem[] = "brenvault-bulk-export";
constexpr char kFolderPrefix[] = "brenvault-bulk-export-";
// Held locked by an export for its whole life, so a sweep of another process of this account
// (a second service, the demo beside the tests) leaves it alone.
constexpr char kLiveMarker[] = ".live";
// A folder without the marker is being made this instant, or was left by an older version.
constexpr std::chrono::minutes kUnmarkedGrace{10};

// The upload body, streamed from the CSV file as it is sent.
class FileBody final : public net::BodySource {
 public:
  explicit FileBody(platform::InputFile file) : file_(std::move(file)) {}
  [[nodiscard]] uint64_t Size() const override { return file_.Size(); }
  Result<size_t> Read(char* buffer, size_t capacity) override { return file_.Read(buffer, capacity); }

 private:
  platform::InputFile file_;
};

// The buffer is emptied even when the write fails, so a failed flush can't be retried; the export
// has to be given up.
Status FlushTo(platform::OutputFile& file, std::string& buffer) {
  Status written = file.Write(buffer);
  buffer.clear();
  return written;
}

// These overloads give AddRecord one form to call: ledgers and bills have no failure to report,
// while stock items and vouchers pass theirs on.
Status Rows(std::string& out, const tally::Ledger& r) {
  AppendCsvRows(out, r);
  return Ok();
}
Status Rows(std::string& out, const tally::OutstandingBill& r) {
  AppendCsvRows(out, r);
  return Ok();
}
Status Rows(std::string& out, const tally::StockItem& r) { return AppendCsvRows(out, r); }
Status Rows(std::string& out, const tally::Voucher& r) { return AppendCsvRows(out, r); }

// The pointer only selects the overload by record type and is never read, so Begin can pass null
// before any record exists.
CsvHeader HeaderOf(const tally::Ledger*) { return kLedgerCsvHeader; }
CsvHeader HeaderOf(const tally::StockItem*) { return kStockCsvHeader; }
CsvHeader HeaderOf(const tally::Voucher*) { return kVoucherCsvHeader; }
CsvHeader HeaderOf(const tally::OutstandingBill*) { return kOutstandingCsvHeader; }

// A voucher counts one row per entry: vouchers with 2, 3 and 0 entries add up to 5. For a voucher
// this overload wins over the template below, which counts one row for any other record.
int64_t RowsOf(const tally::Voucher& voucher) { return static_cast<int64_t>(voucher.entries.size()); }
template <typename Record>
int64_t RowsOf(const Record&) {
  return 1;
}

}  // namespace

BulkExporter::BulkExporter(const Logger& logger, std::shared_ptr<net::HttpClient> http, std::string temp_root)
    : logger_(logger.With({{"component", "BulkExporter"}})),
      http_(std::move(http)),
      temp_root_(temp_root.empty() ? platform::SystemTempFolder() : std::move(temp_root)) {
  // Clears what an earlier process left, even if this one never exports anything.
  RemoveLeftovers();
}

void BulkExporter::RemoveLeftovers() const {
  auto entries = platform::ListFolder(temp_root_);
  // The sweep is best effort: a root that can't be listed doesn't stop the export that follows.
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    // Only folders of our own naming that this account alone can open: what a killed export left.
    if (!entry.is_folder || !entry.private_to_this_account || !entry.name.starts_with(kFolderPrefixStem))
      continue;
    const std::string path = temp_root_ + "/" + entry.name;
    const std::string marker = path + "/" + kLiveMarker;
    if (!platform::PathExists(marker)) {
      // Unmarked and changed 4 minutes ago, a folder stays; at 12 minutes it goes. A modification
      // time in the future gives a negative age, so that folder stays too.
      if (std::chrono::system_clock::now() - entry.modified < kUnmarkedGrace) continue;
    } else if (!platform::FileLock::TryAcquire(marker)) {
      continue;  // a live export; the lock taken for the test is let go at once
    }
    // A failed removal is only logged. The next export sweeps again and gets another try.
    if (Status removed = platform::RemoveTree(path); !removed) {
      logger_.Warn("Failed to remove a leftover export folder", {{"path", path}, {"error", removed.error()}});
    } else {
      logger_.Info("Removed a leftover export folder", {{"path", path}});
    }
  }
}

// Members are destroyed in reverse order: the file first, then the lock, then the folder with what
// is in it. Keep that order when adding a member.
struct CsvExport::State {
  // Not owned: the exporter must outlive its exports, since the upload goes through it.
  BulkExporter* owner = nullptr;
  std::optional<platform::PrivateTempFolder> folder;
  std::optional<platform::FileLock> live;  // let go before the folder is removed
  // Empty only when `failure` is set, which is why that is checked before the file is used.
  std::optional<platform::OutputFile> file;
  std::string path;
  std::string buffer;
  int64_t rows = 0;
  std::optional<Error> failure;

  // The first error wins, as later ones tend to be its consequences.
  void Fail(Error error) {
    if (!failure) failure = std::move(error);
  }
};

// The constructor, moves and destructor are defined here because State is complete only in this
// file. An export that has been moved from holds no state and must not be used again.
CsvExport::CsvExport(std::unique_ptr<State> state) : state_(std::move(state)) {}
CsvExport::CsvExport(CsvExport&&) noexcept = default;
CsvExport& CsvExport::operator=(CsvExport&&) noexcept = default;
CsvExport::~CsvExport() = default;

// Reports nothing to the caller. After a failure further records are ignored, so a loop of Adds
// may run on and learn of it from Upload. Rows are counted only once they were appended.
template <typename Record>
void CsvExport::AddRecord(const Record& record) {
  State& state = *state_;
  if (state.failure) return;
  if (Status written = Rows(state.buffer, record); !written) return state.Fail(written.error());
  state.rows += RowsOf(record);
  if (state.buffer.size() >= kWriteBuffer) {
    if (Status flushed = FlushTo(*state.file, state.buffer); !flushed) {
      state.Fail(flushed.error().Wrap("failed to write CSV record"));
    }
  }
}

void CsvExport::Add(const tally::Ledger& ledger) { AddRecord(ledger); }
void CsvExport::Add(const tally::StockItem& item) { AddRecord(item); }
void CsvExport::Add(const tally::Voucher& voucher) { AddRecord(voucher); }
void CsvExport::Add(const tally::OutstandingBill& bill) { AddRecord(bill); }

// Call it once, after the last Add, for it closes the file. Closing comes before the upload
// because the file is opened again by its path, and rows still in the buffer would be missing from
// what is sent.
Result<int64_t> CsvExport::Upload(const std::string& upload_url) {
  State& state = *state_;
  if (state.failure) return *state.failure;
  if (Status flushed = FlushTo(*state.file, state.buffer); !flushed)
    return flushed.error().Wrap("CSV flush failed");
  if (Status closed = state.file->Close(); !closed) return closed.error().Wrap("CSV flush failed");
  if (Status uploaded = state.owner->Upload(state.path, upload_url); !uploaded) return uploaded.error();
  return state.rows;
}

template <typename Record>
CsvExport BulkExporter::Begin(const char* category) {
  // Begin always returns an export, even when setup fails; the error waits in the state until
  // Upload. Each early return below therefore records a failure first.
  auto state = std::make_unique<CsvExport::State>();
  state->owner = this;
  // A run killed part-way leaves its CSV (the books in clear text) behind; nothing else removes it.
  RemoveLeftovers();
  // A fresh private folder per export: a leftover or planted folder can never block syncing or
  // catch our files, and nothing is left behind however the export ends.
  auto folder = platform::PrivateTempFolder::Create(temp_root_, kFolderPrefix);
  if (!folder) {
    state->Fail(folder.error().Wrap("failed to create temp dir"));
    return CsvExport(std::move(state));
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  state->path = folder->path() + "/" + category + "-" + std::to_string(nanos) + ".csv";
  // The marker is locked as soon as the folder exists, which keeps the unmarked time short. The
  // folder then moves into the state before the lock's result is looked at, so the state cleans up
  // on that path too.
  auto live = platform::FileLock::TryAcquire(folder->path() + "/" + kLiveMarker);
  state->folder.emplace(std::move(*folder));
  if (!live) {
    state->Fail(live.error().Wrap("failed to mark the export folder as in use"));
    return CsvExport(std::move(state));
  }
  state->live.emplace(std::move(*live));
  auto file = platform::OutputFile::CreateNew(state->path, platform::FileAccess::kPrivate);
  if (!file) {
    state->Fail(file.error().Wrap("failed to create CSV file"));
    return CsvExport(std::move(state));
  }
  state->file.emplace(std::move(*file));
  // The header is written out at once, so an unwritable file shows before the first record. An
  // export without records still uploads this header.
  AppendCsvHeader(state->buffer, HeaderOf(static_cast<const Record*>(nullptr)));
  if (Status written = FlushTo(*state->file, state->buffer); !written) {
    state->Fail(written.error().Wrap("failed to write CSV headers"));
  }
  return CsvExport(std::move(state));
}

template <typename Record>
Result<int64_t> BulkExporter::Export(const char* category, const std::vector<Record>& records,
                                     const std::string& upload_url) {
  // The export is local to this call: its folder goes when the function returns, after the upload
  // has ended either way.
  CsvExport file = Begin<Record>(category);
  for (const Record& record : records) file.Add(record);
  return file.Upload(upload_url);
}

// For callers that add vouchers as they read them instead of holding the whole list.
// FinishVoucherExport completes it and takes the voucher count from the caller, because the export
// itself counts only rows.
CsvExport BulkExporter::BeginVoucherExport() { return Begin<tally::Voucher>("vouchers"); }

Result<int64_t> BulkExporter::FinishVoucherExport(CsvExport& file, size_t vouchers,
                                                  const std::string& upload_url) {
  auto rows = file.Upload(upload_url);
  if (rows) logger_.Info("Exported vouchers", {{"count", vouchers}, {"rows", *rows}});
  return rows;
}

Status BulkExporter::Upload(const std::string& path, const std::string& upload_url) {
  auto opened = platform::InputFile::Open(path);
  if (!opened) return opened.error().Wrap("failed to open file for upload");
  FileBody body(std::move(*opened));
  auto address = ParseURL(upload_url);
  // A malformed address, a foreign scheme and plain http to another machine all end as an error in
  // `address`, so the single check below wraps them alike. An https address passes both tests.
  if (address && address->scheme != "http" && address->scheme != "https") {
    address = Error("unsupported protocol scheme \"" + address->scheme + "\"");
  } else if (address && address->scheme == "http" && !IsLoopbackURL(upload_url)) {
    // The books go over the network only encrypted; plain http only to this machine.
    address = Error("the upload address is plain http to another machine");
  }
  if (!address) return address.error().Wrap("failed to create upload request");

  net::HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Type", "text/csv"}};
  // Only a pointer: `body` must stay alive until Send returns, as it does in this scope.
  request.body_source = &body;
  request.timeout = kUploadTimeout;
  auto sent = http_->Send(request, net::HttpHandlers{});
  if (!sent) return sent.error().Wrap("failed to execute upload request");
  // An answer of 200 or 204 passes. A redirect handed back as the answer, such as 302, counts as a
  // failure just as 403 does, because the file was not stored.
  if (sent->status >= 300) return Error("upload failed with status " + std::to_string(sent->status));
  return Ok();
}

Result<int64_t> BulkExporter::ExportLedgers(const std::vector<tally::Ledger>& ledgers,
                                            const std::string& upload_url) {
  auto rows = Export("ledgers", ledgers, upload_url);
  // Only success is logged here, as in the exports below; an error goes back to the caller
  // unlogged.
  if (rows) logger_.Info("Exported ledgers", {{"count", ledgers.size()}});
  return rows;
}

Result<int64_t> BulkExporter::ExportStock(const std::vector<tally::StockItem>& items,
                                          const std::string& upload_url) {
  auto rows = Export("stock", items, upload_url);
  if (rows) logger_.Info("Exported stock items", {{"count", items.size()}});
  return rows;
}

Result<int64_t> BulkExporter::ExportVouchers(const std::vector<tally::Voucher>& vouchers,
                                             const std::string& upload_url) {
  auto rows = Export("vouchers", vouchers, upload_url);
  if (rows) logger_.Info("Exported vouchers", {{"count", vouchers.size()}, {"rows", *rows}});
  return rows;
}

Result<int64_t> BulkExporter::ExportOutstanding(const std::vector<tally::OutstandingBill>& bills,
                                                const std::string& upload_url) {
  auto rows = Export("outstanding", bills, upload_url);
  if (rows) logger_.Info("Exported outstanding bills", {{"count", bills.size()}});
  return rows;
}

}  // namespace brenvault::sync
