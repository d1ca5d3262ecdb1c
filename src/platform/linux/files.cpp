// The file facility on POSIX descriptors.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace brenvault::platform {
namespace {

Error ErrnoError(const std::string& what, int error_number) {
  return Error(what + ": " + SystemErrorText(error_number),
               error_number == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
}

mode_t FileModeOf(FileAccess access) {
  switch (access) {
    case FileAccess::kPrivate:
    case FileAccess::kAdministrators:
      return 0600;
    case FileAccess::kGroup:
      return 0660;
    case FileAccess::kProgram:
      return 0755;
    case FileAccess::kGroupRead:
      return 0640;
    case FileAccess::kShared:
      break;
  }
  return 0644;
}

mode_t FolderModeOf(FileAccess access) {
  switch (access) {
    case FileAccess::kPrivate:
    case FileAccess::kAdministrators:
      return 0700;
    case FileAccess::kGroup:
      return 02770;  // set-group-ID: files made inside belong to the folder's group
    case FileAccess::kGroupRead:
      return 02750;
    case FileAccess::kShared:
    case FileAccess::kProgram:
      break;
  }
  return 0755;
}

// Whether the file's owner could be set. The callers keep ownership where they may and accept the
// saver as the owner where they may not.
bool TrySetOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group) == 0; }

// A group file keeps who owns it and how it may be read: saving must not hand it to the saving
// account or open it to others. A chown that is not allowed leaves the owner to the saver.
void KeepOwnership(int fd, const std::string& path, mode_t& mode) {
  struct stat existing {};
  // Only a regular file passes on who owns it: a link planted at the name would lend its target's.
  if (::lstat(path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return;
  if (!TrySetOwner(fd, existing.st_uid, existing.st_gid)) {
    static_cast<void>(TrySetOwner(fd, static_cast<uid_t>(-1), existing.st_gid));
  }
  mode = existing.st_mode & 0770;
}

// An installed program stays owned as it was when a newer one replaces it.
void KeepOwner(int fd, const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    static_cast<void>(TrySetOwner(fd, existing.st_uid, existing.st_gid));
}

// A descriptor owned as every native handle is, read as the int the system's calls take.
class Descriptor {
 public:
  explicit Descriptor(int fd) : handle_(fd) {}
  [[nodiscard]] int get() const { return static_cast<int>(handle_.get()); }
  int Release() { return static_cast<int>(handle_.Release()); }

 private:
  NativeHandle handle_;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder a name lives in, opened without following a link in its last step: a member of the
// connector's group may rename entries of the data folder, so "logs" could have become a link.
Result<int> OpenFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    if (cause == ELOOP || cause == ENOTDIR) return Error("open " + folder + ": not a folder (a link?)");
    return ErrnoError("open " + folder, cause);
  }
  return fd;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return Ok();
}

// Reads to the end. `size` is what fstat said: grown step by step, a file of tens of megabytes would be
// copied and its memory first touched again at each step. A file that grows past `max_bytes` while it
// is read is refused all the same.
Result<std::string> ReadAll(int fd, const std::string& path, uint64_t size, uint64_t max_bytes) {
  std::string content;
  content.reserve(static_cast<size_t>(std::min(size, max_bytes)));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (got == 0) break;
    if (content.size() + static_cast<size_t>(got) > max_bytes) {
      return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

SystemTime ModifiedTime(const struct stat& info) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir's mode passes through the umask, and the set-group-ID bit comes from the parent. The mode is
// set on the folder just made, never through a link swapped in at its name, and only when it differs.
Status SetNewFolderMode(const std::string& path, mode_t mode) {
  Descriptor made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return ErrnoError("open " + path, errno);
  struct stat info {};
  if (::fstat(made.get(), &info) != 0) return ErrnoError("stat " + path, errno);
  if ((info.st_mode & 07777) == mode) return Ok();
  if (::fchmod(made.get(), mode) != 0) return ErrnoError("chmod " + path, errno);
  return Ok();
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Begin(const std::string& path, FileAccess access) {
  std::string temp_path = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temporary file", errno);
  return ReplacingFile(fd, path, std::move(temp_path), access);
}

Status ReplacingFile::Write(std::string_view bytes) {
  if (!file_.valid()) return Error("write " + path_ + ": file closed");
  return WriteAll(static_cast<int>(file_.get()), bytes, temp_path_);
}

Status ReplacingFile::Commit() {
  if (!file_.valid()) return Error("replace " + path_ + ": file closed");
  auto fail = [&](const Error& error) {
    Discard();
    return error;
  };
  const int fd = static_cast<int>(file_.get());
  mode_t mode = FileModeOf(access_);
  if (access_ == FileAccess::kGroup) KeepOwnership(fd, path_, mode);
  if (access_ == FileAccess::kProgram) KeepOwner(fd, path_);
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("set file mode", errno));
  if (::fsync(fd) != 0) return fail(ErrnoError("flush file", errno));
  if (Status closed = file_.Close("close file"); !closed) return fail(closed.error());
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) return fail(ErrnoError("rename file", errno));
  temp_path_.clear();
  // Without this the rename itself may be lost on power failure.
  Descriptor folder(::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return Ok();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, FileAccess access) {
  auto file = ReplacingFile::Begin(path, access);
  if (!file) return file.error();
  if (Status written = file->Write(bytes); !written) return written;
  return file->Commit();
}

Status MakeDirectories(const std::string& path, FileAccess access) {
  if (path.empty()) return Error("empty folder path");
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    // Without the set-group-ID bit: a sandbox that forbids setting it (systemd's RestrictSUIDSGID)
    // refuses such a mkdir even where the folder exists, and mkdir ignores the bit anyway.
    if (::mkdir(prefix.c_str(), FolderModeOf(access) & 0777) == 0) {
      if (Status moded = SetNewFolderMode(prefix, FolderModeOf(access)); !moded) return moded;
    } else if (const int failure = errno; failure != EEXIST && !IsFolder(prefix)) {
      // A read-only or sandboxed parent refuses the mkdir of a folder that is already there.
      return ErrnoError("mkdir " + prefix, failure);
    }
    if (pos == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISDIR(info.st_mode)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + path, errno);
  struct stat info {};
  const uint64_t size =
      ::fstat(fd.get(), &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  return ReadAll(fd.get(), path, size, UINT64_MAX);
}

Status RemoveAccessForOthers(const std::string& path) {
  // Checked and changed through one descriptor: a name checked and then changed could be swapped
  // for a link in between. A link or a special file (a FIFO must not block us) is left alone.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? Ok() : ErrnoError("open " + path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ErrnoError("stat " + path, errno);
  if ((info.st_mode & 0007) == 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return Ok();
  if (::fchmod(fd.get(), info.st_mode & 07770) != 0) return ErrnoError("chmod " + path, errno);
  return Ok();
}

namespace {

// Through its folder opened without following a link: "logs" renamed and replaced by a link to a
// folder only root reads must not lend its files. O_NONBLOCK: a FIFO at the name must not hang the
// reader (regular files ignore it).
Result<Descriptor> OpenStateDescriptor(const std::string& path, uint64_t max_bytes, uint64_t& size) {
  auto folder = OpenFolderOf(path);
  if (!folder) return folder.error();
  Descriptor folder_fd(*folder);
  Descriptor fd(::openat(folder_fd.get(), NameOf(path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Error(path + " is a link, not the connector's file");
    return ErrnoError("open " + path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(info.st_mode)) return Error(path + " is not a regular file");
  if (info.st_nlink != 1) return Error(path + " has other names (a hard link), not the connector's file");
  if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  size = static_cast<uint64_t>(info.st_size);
  return fd;
}

}  // namespace

Result<std::string> ReadStateFile(const std::string& path, uint64_t max_bytes) {
  uint64_t size = 0;
  auto fd = OpenStateDescriptor(path, max_bytes, size);
  if (!fd) return fd.error();
  return ReadAll(fd->get(), path, size, max_bytes);
}

Result<InputFile> InputFile::OpenState(const std::string& path, uint64_t max_bytes) {
  uint64_t size = 0;
  auto fd = OpenStateDescriptor(path, max_bytes, size);
  if (!fd) return fd.error();
  return InputFile(fd->Release(), size, path);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool MayWriteFolder(const std::string& folder) {
  std::string existing = folder;
  while (!existing.empty() && !PathExists(existing)) {
    const size_t slash = existing.find_last_of('/');
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
    if (existing == "." || existing == "/") break;
  }
  // access() checks the real user and groups, not the effective ones: a program run by someone
  // answers for that someone.
  return ::access(existing.c_str(), W_OK | X_OK) == 0;
}

Status CheckAdministratorsFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return ErrnoError("lstat " + folder, errno);
  if (!S_ISDIR(info.st_mode)) return Error(folder + " is not a folder (a link, or a file)");
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return Error(folder + " belongs to user " + std::to_string(info.st_uid) + ", not to root");
  }
  if ((info.st_mode & 0022) != 0) return Error(folder + " may be written by other accounts");
  return Ok();
}

Status RemoveFile(const std::string& path) {
  auto folder = OpenFolderOf(path);
  if (!folder) return folder.error().Wrap("remove " + path);
  Descriptor folder_fd(*folder);
  if (::unlinkat(folder_fd.get(), NameOf(path).c_str(), 0) != 0) return ErrnoError("remove " + path, errno);
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from, errno);
  return Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  // A link in place of the folder is not listed: its names are another folder's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    if (cause == ELOOP || cause == ENOTDIR) return Error("open " + path + ": not a folder (a link?)");
    return ErrnoError("open " + path, cause);
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int cause = errno;
    ::close(fd);
    return ErrnoError("open " + path, cause);
  }
  std::vector<FolderEntry> entries;
  // readdir is safe here: no other thread sees this stream.
  while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    FolderEntry listed{name, false, {}};
    std::string full_path = path;
    full_path.append("/").append(name);
    if (::lstat(full_path.c_str(), &info) == 0) {
      listed.is_folder = S_ISDIR(info.st_mode);
      listed.private_to_this_account = info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
      listed.modified = ModifiedTime(info);
    }
    entries.push_back(std::move(listed));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Status RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Error("remove " + path + ": " + error.message());
  return Ok();
}

std::string SystemTempFolder() {
  std::error_code error;
  std::string folder = std::filesystem::temp_directory_path(error).string();
  return error || folder.empty() ? std::string("/tmp") : folder;
}

Result<OutputFile> OutputFile::OpenForAppend(const std::string& path, FileAccess access) {
  auto folder = OpenFolderOf(path);
  if (!folder) return folder.error();
  Descriptor folder_fd(*folder);
  Descriptor fd(::openat(folder_fd.get(), NameOf(path).c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         FileModeOf(access)));
  if (fd.get() < 0) return ErrnoError("open " + path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(info.st_mode)) return Error("open " + path + ": not a regular file");
  return OutputFile(fd.Release(), path);
}

Result<OutputFile> OutputFile::CreateNew(const std::string& path, FileAccess access) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileModeOf(access));
  if (fd < 0) return ErrnoError("open " + path, errno);
  return OutputFile(fd, path);
}

Status OutputFile::Write(std::string_view bytes) {
  if (!file_.valid()) return Error("write " + path_ + ": file closed");
  return WriteAll(static_cast<int>(file_.get()), bytes, path_);
}

Result<InputFile> InputFile::Open(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ErrnoError("stat " + path, errno);
  return InputFile(fd.Release(), static_cast<uint64_t>(info.st_size), path);
}

Result<size_t> InputFile::Read(char* buffer, size_t capacity) {
  if (!file_.valid()) return Error("read " + path_ + ": file closed");
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(file_.get()), buffer, capacity);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return ErrnoError("read " + path_, errno);
  }
}

Result<PrivateTempFolder> PrivateTempFolder::Create(const std::string& parent, std::string_view prefix) {
  // mkdtemp picks a name nobody holds and creates it 0700: a folder left behind by someone else,
  // or planted to catch our files, is never reused.
  std::string path = parent + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return ErrnoError("mkdtemp " + parent, errno);
  return PrivateTempFolder(std::move(path));
}

void WriteToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A lock file another account made may be closed to writing; a lock needs only an open file.
  if (opened < 0 && errno == EACCES) opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  Descriptor fd(opened);
  if (fd.get() < 0) return ErrnoError("open lock file " + path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error(path + " is held by another process", ErrorCode::kBusy);
    return ErrnoError("lock " + path, errno);
  }
  return FileLock(fd.Release());
}

Status CloseNativeHandle(std::intptr_t value, const std::string& what) {
  if (::close(static_cast<int>(value)) != 0) return ErrnoError(what, errno);
  return Ok();
}

}  // namespace brenvault::platform
