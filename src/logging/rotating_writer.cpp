/*
 * Appends log lines to one file per stream and local day, changing files inside the write that
 * first sees a different date. Opening prepares the folder and today's file, so a writer handed to
 * a caller already has somewhere to write. Writing and closing share one mutex, which also covers
 * rotation and the retention sweep that follows it.
 */
#include "logging/rotating_writer.h"

#include "logging/retention.h"
#include "platform/files.h"

namespace brenvault {
namespace {

Result<platform::OutputFile> OpenLogFile(const std::string& dir, const std::string& stream,
                                         const std::string& date) {
  return platform::OutputFile::OpenForAppend(dir + "/" + stream + "-" + date + ".log",
                                             platform::FileAccess::kShared);
}

void ReportToStderr(const std::string& message) { platform::WriteToStandardError(message); }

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
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<DailyRotatingWriter> writer(
      new DailyRotatingWriter(std::move(stream), std::move(logs_dir), std::move(clock), std::move(report)));
  if (Status made = platform::MakeDirectories(writer->logs_dir_, platform::FileAccess::kShared); !made)
    return made.error().Wrap("create logs dir");
  const std::string date = FormatDate(LocalDate(writer->now_()));
  auto fd = OpenLogFile(writer->logs_dir_, writer->stream_, date);
  if (!fd) return fd.error().Wrap("open log file");
  writer->file_ = std::move(*fd);
  writer->active_date_ = date;
  return writer;
}

DailyRotatingWriter::~DailyRotatingWriter() = default;

Status DailyRotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return Error("log writer closed");
  const std::string date = FormatDate(LocalDate(now_()));
  if (date != active_date_) RotateLocked(date);
  if (Status written = file_.Write(bytes); !written) return written.error().Wrap("write log");
  return Ok();
}

// The caller must hold mutex_. Problems go to report_ under that lock, so a reporter must not
// write to or close this writer.
void DailyRotatingWriter::RotateLocked(const std::string& date) {
  // The new file is opened before the old one is given up, so a failed open leaves file_ usable.
  // active_date_ then keeps its old value, which is what makes the next write try again.
  auto fd = OpenLogFile(logs_dir_, stream_, date);
  if (!fd) {
    // Keep writing to the old day's file; say so once per date, and retry on every write.
    if (failed_rotation_date_ == date) return;
    report_("Failed to rotate " + stream_ + " log to " + date + ": " + fd.error().Text() + "\n");
    failed_rotation_date_ = date;
    return;
  }
  platform::OutputFile old_file = std::exchange(file_, std::move(*fd));
  active_date_ = date;
  failed_rotation_date_.clear();
  if (Status closed = old_file.Close(); !closed) {
    report_("Failed to close old " + stream_ + " log file: " + closed.error().Text() + "\n");
  }
  // The sweep covers all the default streams, not just this one, and uses the writer's own clock.
  // Its failure is only reported, since the new file is already in use.
  if (Status cleaned = CleanupLogsIn(logs_dir_, DefaultRetentionPolicies(), now_()); !cleaned) {
    report_("Failed to clean old logs after rotation: " + cleaned.error().Text() + "\n");
  }
}

Status DailyRotatingWriter::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Ok();
  // Set before the file is closed, so a failed close is returned once and a second call gives Ok.
  closed_ = true;
  if (Status closed = file_.Close(); !closed) return closed.error().Wrap("close log");
  return Ok();
}

}  // namespace brenvault
