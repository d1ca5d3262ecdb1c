#include "sync/bulk_exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sync/csv_rows.h"

namespace brenvault::sync {
namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr std::chrono::seconds kUploadTimeout{300};

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A folder only this account can write: created private, and refused when someone else made it
// or it is a link, so nobody can plant or read our files there.
Status EnsurePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Errno("stat " + path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return Error(path + " is not a private folder of this account");
  }
  return Ok();
}

// Removes the temporary file however the export ends.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status Create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Errno("open " + path_);
    return Ok();
  }
  Status Write(std::string& buffer) {
    std::string_view rest = buffer;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return Errno("write " + path_);
      }
      rest.remove_prefix(static_cast<size_t>(written));
    }
    buffer.clear();
    return Ok();
  }
  Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Errno("close " + path_);
    return Ok();
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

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

const std::vector<std::string_view>& HeaderOf(const tally::Ledger*) { return kLedgerCsvHeader; }
const std::vector<std::string_view>& HeaderOf(const tally::StockItem*) { return kStockCsvHeader; }
const std::vector<std::string_view>& HeaderOf(const tally::Voucher*) { return kVoucherCsvHeader; }
const std::vector<std::string_view>& HeaderOf(const tally::OutstandingBill*) { return kOutstandingCsvHeader; }

int64_t RowsOf(const tally::Voucher& voucher) { return static_cast<int64_t>(voucher.entries.size()); }
template <typename Record>
int64_t RowsOf(const Record&) {
  return 1;
}

}  // namespace

BulkExporter::BulkExporter(const Logger& logger, std::shared_ptr<net::HttpClient> http, std::string temp_root)
    : logger_(logger.With({{"component", "BulkExporter"}})),
      http_(http ? std::move(http) : net::MakeCurlHttpClient()),
      temp_root_(temp_root.empty() ? std::filesystem::temp_directory_path().string() : std::move(temp_root)) {
}

std::string BulkExporter::TempFolder() const { return temp_root_ + "/brenvault-bulk-export"; }

template <typename Record>
Result<int64_t> BulkExporter::Export(const char* category, const std::vector<Record>& records,
                                     const std::string& upload_url) {
  if (Status folder = EnsurePrivateFolder(TempFolder()); !folder)
    return folder.error().Wrap("failed to create temp dir");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  TempFile file(TempFolder() + "/" + category + "-" + std::to_string(nanos) + ".csv");
  if (Status created = file.Create(); !created) return created.error().Wrap("failed to create CSV file");

  std::string buffer;
  AppendCsvHeader(buffer, HeaderOf(static_cast<const Record*>(nullptr)));
  int64_t rows = 0;
  for (const Record& record : records) {
    if (Status written = Rows(buffer, record); !written) return written.error();
    rows += RowsOf(record);
    if (buffer.size() >= kWriteBuffer) {
      if (Status flushed = file.Write(buffer); !flushed)
        return flushed.error().Wrap("failed to write CSV record");
    }
  }
  if (Status flushed = file.Write(buffer); !flushed) return flushed.error().Wrap("CSV flush failed");
  if (Status closed = file.Close(); !closed) return closed.error().Wrap("CSV flush failed");
  if (Status uploaded = Upload(file.path(), upload_url); !uploaded) return uploaded.error();
  return rows;
}

Status BulkExporter::Upload(const std::string& path, const std::string& upload_url) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Type", "text/csv"}};
  request.body_file = path;
  request.timeout = kUploadTimeout;
  auto sent = http_->Send(request, net::HttpHandlers{});
  if (!sent) return sent.error().Wrap("failed to execute upload request");
  if (sent->status >= 300) return Error("upload failed with status " + std::to_string(sent->status));
  return Ok();
}

Result<int64_t> BulkExporter::ExportLedgers(const std::vector<tally::Ledger>& ledgers,
                                            const std::string& upload_url) {
  auto rows = Export("ledgers", ledgers, upload_url);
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
