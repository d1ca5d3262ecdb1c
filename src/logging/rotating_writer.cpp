#include "logging/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "logging/retention.h"

namespace brenvault {
namespace {

Result<int> OpenLogFile(const std::string& dir, const std::string& stream, const std::string& date) {
  const std::string path = dir + "/" + stream + "-" + date + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error(std::string("open ") + path + ": " + std::strerror(errno));
  return fd;
}

void ReportToStderr(const std::string& message) {
  (void)::write(STDERR_FILENO, message.data(), message.size());
}

}  // namespace

DailyRotatingWriter::DailyRotatingWriter(std::string stream, std::string logs_dir, Clock clock,
                                         ProblemReporter report)
    : stream_(std::move(stream)),
      logs_dir_(std::move(logs_dir)),
      now_(clock ? std::move(clock) : SystemClock()),
      report_(report ? std::move(report) : ReportToStderr) {}

Result<std::shared_ptr<DailyRotatingWriter>> DailyRotatingWriter::Open(std::string stream,
                                                                       std::string logs_dir, Clock clock,
                                                                       ProblemReporter report) {
  std::shared_ptr<DailyRotatingWriter> writer(
      new DailyRotatingWriter(std::move(stream), std::move(logs_dir), std::move(clock), std::move(report)));
  if (Status made = MakeDirectories(writer->logs_dir_, 0755); !made)
    return made.error().Wrap("create logs dir");
  const std::string date = FormatDate(LocalDate(writer->now_()));
  auto fd = OpenLogFile(writer->logs_dir_, writer->stream_, date);
  if (!fd) return fd.error().Wrap("open log file");
  writer->fd_ = *fd;
  writer->active_date_ = date;
  return writer;
}

DailyRotatingWriter::~DailyRotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status DailyRotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return Error("log writer closed");
  const std::string date = FormatDate(LocalDate(now_()));
  if (date != active_date_) RotateLocked(date);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write log: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return Ok();
}

void DailyRotatingWriter::RotateLocked(const std::string& date) {
  auto fd = OpenLogFile(logs_dir_, stream_, date);
  if (!fd) {
    // Keep writing to the old day's file; say so once per date, and retry on every write.
    if (failed_rotation_date_ == date) return;
    report_("Failed to rotate " + stream_ + " log to " + date + ": " + fd.error().Text() + "\n");
    failed_rotation_date_ = date;
    return;
  }
  const int old_fd = fd_;
  fd_ = *fd;
  active_date_ = date;
  failed_rotation_date_.clear();
  if (::close(old_fd) != 0) {
    report_("Failed to close old " + stream_ + " log file: " + std::strerror(errno) + "\n");
  }
  if (Status cleaned = CleanupLogsIn(logs_dir_, DefaultRetentionPolicies(), now_()); !cleaned) {
    report_("Failed to clean old logs after rotation: " + cleaned.error().Text() + "\n");
  }
}

Status DailyRotatingWriter::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Ok();
  closed_ = true;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error(std::string("close log: ") + std::strerror(errno));
  return Ok();
}

}  // namespace brenvault
