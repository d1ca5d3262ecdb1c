/*
 * Reads whole files, creates chains of folders and replaces files through POSIX calls, turning a
 * failed call into an error that carries the errno text. A replacement is written in full to a
 * temporary file and then renamed over the target, so whoever opens the path finds the old content
 * or the new, not a mixture.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brenvault {
namespace {

Error ErrnoError(const std::string& what, int error_number) {
  return Error(what + ": " + std::strerror(error_number),
               error_number == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a number that may by then belong to another
  // file.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    // write() may take fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return Ok();
}

}  // namespace

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // Kept in the target's folder because rename() cannot cross file systems. mkostemp replaces the
  // X's in place, so later steps use the real name.
  std::string temp_path = path + ".tmp-XXXXXX";
  FileDescriptor fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("create temporary file", errno);

  // The error is built before this runs, so unlink cannot disturb the errno it reports.
  auto fail = [&](const Error& error) {
    ::unlink(temp_path.c_str());
    return error;
  };
  if (Status written = WriteAll(fd.get(), bytes); !written) return fail(written.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("set file mode", errno));
  // Must come before the rename, or a crash could leave the final name on content that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("flush file", errno));
  // Closed here, not by the destructor, because close() can still report a failed write.
  if (::close(fd.Release()) != 0) return fail(ErrnoError("close file", errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename file", errno));

  // Without this the rename itself may be lost on power failure.
  FileDescriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (folder.get() >= 0) ::fsync(folder.get());
  return Ok();
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("empty folder path");
  size_t pos = 0;
  for (;;) {
    // Starting at pos + 1 skips a leading '/': "/a/b" makes "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir " + prefix, errno);
    if (pos == std::string::npos) break;
  }
  // mkdir also gives EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISDIR(info.st_mode)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

}  // namespace brenvault
