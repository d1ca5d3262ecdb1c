// Files and folders: whole reads, atomic replacement, append-only and new private files, folder
// listings and private temporary folders, in terms every platform can express.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time_text.h"
#include "platform/native_handle.h"

namespace brenvault::platform {

// Who may touch a file or folder: only this account; this account and the connector's group (the
// desktop users allowed to run the app), nobody else; this account writing and everyone reading; or
// an installed program: this account writing, everyone reading and running it; or this account
// writing and the connector's group only reading, whatever was at the name before (kGroup keeps the
// owner and mode of a file it replaces); or administrators only (on Linux the saving account, root,
// alone; on Windows SYSTEM and the Administrators group, whichever of them saved it).
enum class FileAccess { kPrivate, kGroup, kShared, kProgram, kGroupRead, kAdministrators };

// Writes bytes to a new temporary file in the same folder, flushes it to disk, gives it `access`
// and renames it over `path`; the folder is flushed too so the rename survives a crash. With kGroup
// a file already at `path` keeps its owner, group and mode (less any access for others); with
// kProgram it keeps its owner and group.
[[nodiscard]] Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                                           FileAccess access);

// Creates a folder and its missing parents with exactly the access asked for (whatever the umask);
// an existing folder is fine and left as it is. A kGroup folder passes its group on to what is
// created in it.
[[nodiscard]] Status MakeDirectories(const std::string& path, FileAccess access);

// The whole content of a file; ErrorCode::kNotFound when it does not exist.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// A file the connector keeps in a folder others may write to (config, sync state, the channel's
// key): read only when it is a regular file with no other name, reached without a link, and at most
// `max_bytes` long; anything else is a clear error and nothing is read.
[[nodiscard]] Result<std::string> ReadStateFile(const std::string& path, uint64_t max_bytes);

// Takes every access of "others" away from an existing file or folder of this account; a link or a
// special file at the name is left alone.
[[nodiscard]] Status RemoveAccessForOthers(const std::string& path);

// Whether anything (file, folder, link) exists at `path`.
[[nodiscard]] bool PathExists(const std::string& path);

// Whether the account running this process may create files in `folder` (or, while it is missing,
// create it): the system's own check, for the real user and groups on Linux and the process's
// token on Windows. It tells who runs a command; what guards the folder is its own access.
[[nodiscard]] bool MayWriteFolder(const std::string& folder);

// Whether `folder` is one only administrators can have made and can write: not a link, owned by the
// administrator (root on Linux, or the account running this process, which then is its own
// administrator) and writable by nobody else. On Windows the installer gives the install folder that
// access; what is there is trusted. ErrorCode::kNotFound when it does not exist.
[[nodiscard]] Status CheckAdministratorsFolder(const std::string& folder);

// Removes a file, never through a link in place of its folder; ErrorCode::kNotFound when it was not
// there.
[[nodiscard]] Status RemoveFile(const std::string& path);

// Renames within one file system, replacing the target.
[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);

struct FolderEntry {
  std::string name;
  bool is_folder = false;                // a link to a folder is not a folder here
  bool private_to_this_account = false;  // owned by this account, no access for anyone else
  SystemTime modified{};
};

// The entries of a folder sorted by name, without "." and "..".
[[nodiscard]] Result<std::vector<FolderEntry>> ListFolder(const std::string& path);

// Removes a folder with everything in it (links are removed, not followed).
[[nodiscard]] Status RemoveTree(const std::string& path);

// The system's folder for temporary files.
std::string SystemTempFolder();

// A file open for writing only; closed when it goes out of scope.
class OutputFile {
 public:
  // Appends to the file, creating it when missing; refuses a link at the name or in place of its
  // folder, and anything but a regular file.
  [[nodiscard]] static Result<OutputFile> OpenForAppend(const std::string& path, FileAccess access);
  // Creates a new file; fails when anything already exists at `path` (a planted link included).
  [[nodiscard]] static Result<OutputFile> CreateNew(const std::string& path, FileAccess access);

  OutputFile() = default;

  // Writes every byte, or fails.
  [[nodiscard]] Status Write(std::string_view bytes);
  [[nodiscard]] Status Close() { return file_.Close("close " + path_); }
  [[nodiscard]] bool is_open() const { return file_.valid(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  OutputFile(std::intptr_t native, std::string path) : file_(native), path_(std::move(path)) {}

  NativeHandle file_;
  std::string path_;
};

// A file written piece by piece that replaces `path` only when committed, as ReplaceFileAtomically
// does with bytes held in memory: until Commit nothing is at `path` but what was there, and a writer
// dropped before it leaves no trace.
class ReplacingFile {
 public:
  [[nodiscard]] static Result<ReplacingFile> Begin(const std::string& path, FileAccess access);

  ReplacingFile() = default;
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Writes every byte, or fails.
  [[nodiscard]] Status Write(std::string_view bytes);
  // Flushes the file to disk, gives it its access and renames it over `path`.
  [[nodiscard]] Status Commit();
  [[nodiscard]] bool is_open() const { return file_.valid(); }

 private:
  ReplacingFile(std::intptr_t native, std::string path, std::string temp_path, FileAccess access)
      : file_(native), path_(std::move(path)), temp_path_(std::move(temp_path)), access_(access) {}
  void Discard();

  NativeHandle file_;
  std::string path_;
  std::string temp_path_;
  FileAccess access_ = FileAccess::kPrivate;
};

// A file open for reading only; closed when it goes out of scope.
class InputFile {
 public:
  [[nodiscard]] static Result<InputFile> Open(const std::string& path);
  // A state file (as ReadStateFile takes it: regular, no other name, no link, at most `max_bytes`)
  // for reading a piece at a time.
  [[nodiscard]] static Result<InputFile> OpenState(const std::string& path, uint64_t max_bytes);

  InputFile() = default;

  // The size when the file was opened.
  [[nodiscard]] uint64_t Size() const { return size_; }
  // Fills up to `capacity` bytes; 0 at the end.
  [[nodiscard]] Result<size_t> Read(char* buffer, size_t capacity);

 private:
  InputFile(std::intptr_t native, uint64_t size, std::string path)
      : file_(native), size_(size), path_(std::move(path)) {}

  NativeHandle file_;
  uint64_t size_ = 0;
  std::string path_;
};

// A new folder with a unique name that only this account can open, removed with everything in it
// when it goes out of scope.
class PrivateTempFolder {
 public:
  [[nodiscard]] static Result<PrivateTempFolder> Create(const std::string& parent, std::string_view prefix);

  PrivateTempFolder() = default;
  PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit PrivateTempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An exclusive lock on a file (created when missing), held until the object goes out of scope.
class FileLock {
 public:
  // Fails at once when another process holds it.
  [[nodiscard]] static Result<FileLock> TryAcquire(const std::string& path);
  // Waits up to `wait` for another holder to let go.
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);

  FileLock() = default;

 private:
  explicit FileLock(std::intptr_t native) : file_(native) {}
  NativeHandle file_;
};

// Writes to the process's standard error stream, unbuffered (diagnostics that must not be lost).
void WriteToStandardError(std::string_view text);

}  // namespace brenvault::platform
