// The file facility on Windows handles. Files are opened with every sharing mode, so a reader never
// stops a replacement or a log rotation; a private file or folder gets an access list of this account
// alone, everything else inherits the access of its folder (the installer sets the data folder's).
#include "platform/files.h"

#include <windows.h>
// windows.h first: the security headers need its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/text.h"
#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

using windows::LastWindowsError;
using windows::UniqueHandle;
using windows::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileRenameInfoEx, which mingw-w64's headers offer only for a later target version than ours.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

HANDLE NativeOf(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t Native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The string form of this process's account SID ("S-1-5-18" for LocalSystem).
Result<std::wstring> CurrentAccountSid() {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return LastWindowsError("OpenProcessToken");
  }
  const UniqueHandle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return LastWindowsError("GetTokenInformation");
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return LastWindowsError("ConvertSidToStringSidW");
  }
  const std::unique_ptr<void, windows::LocalFreer> owner(text);
  return std::wstring(text);
}

// Security attributes for a new file or folder: null (inherit the folder's) unless private, then a
// protected list granting this account alone full control.
class NewObjectSecurity {
 public:
  static Result<NewObjectSecurity> For(FileAccess access, bool folder) {
    NewObjectSecurity security;
    if (access != FileAccess::kPrivate && access != FileAccess::kAdministrators) return security;
    const std::wstring inherit = folder ? L"OICI" : L"";
    std::wstring sddl;
    if (access == FileAccess::kAdministrators) {
      // LocalSystem (SY) and the Administrators group (BA): the service reads what an elevated
      // administrator wrote, and nobody else reads it.
      sddl = L"D:P(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    } else {
      auto sid = CurrentAccountSid();
      if (!sid) return sid.error();
      sddl = L"D:P(A;" + inherit + L";FA;;;" + *sid + L")";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return LastWindowsError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    security.descriptor_.reset(descriptor);
    security.attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    return security;
  }

  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  std::unique_ptr<void, windows::LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

Status WriteAll(HANDLE file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), part, &written, nullptr)) return LastWindowsError("write " + path);
    bytes.remove_prefix(written);
  }
  return Ok();
}

Result<size_t> ReadSome(HANDLE file, char* buffer, size_t capacity, const std::string& path) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1U << 30));
  if (!::ReadFile(file, buffer, want, &got, nullptr)) return LastWindowsError("read " + path);
  return static_cast<size_t>(got);
}

Result<UniqueHandle> OpenForReading(const std::string& path) {
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return LastWindowsError("open " + path);
  return file;
}

// Scanners and indexers open new files for a moment without sharing deletion: a replace that meets
// one waits briefly instead of failing the save.
bool IsTransientSharingError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Renames with POSIX semantics: the target is replaced even while another process reads it (opened with
// delete sharing, as every open here is), and that reader keeps the old file. Windows 10 1709 and later;
// false where the system or the file system does not offer it.
bool RenamePosixStyle(const std::wstring& source, const std::wstring& target) {
  UniqueHandle file(::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // The name goes to the file system as it stands: only a full path with backslashes is understood.
  std::wstring full(MAX_PATH, L'\0');
  const DWORD length =
      ::GetFullPathNameW(target.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return false;
  full.resize(length);
  const size_t name_bytes = full.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(full.begin(), full.end(), info->FileName);
  return ::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
}

Status MoveReplacing(const std::string& from, const std::string& to) {
  const std::wstring source = Wide(from);
  const std::wstring target = Wide(to);
  for (int attempt = 0;; ++attempt) {
    if (RenamePosixStyle(source, target)) return Ok();
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Ok();
    }
    const DWORD error = ::GetLastError();
    if (!IsTransientSharingError(error) || attempt == 20)
      return windows::WindowsError("rename " + from, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string RandomSuffix() {
  auto bytes = RandomBytes(6);
  return bytes ? LowerHex(*bytes) : std::to_string(::GetTickCount64());
}

SystemTime TimeOf(const FILETIME& time) {
  // FILETIME counts 100-nanosecond steps from 1601-01-01.
  constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;
  const int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds((ticks - kUnixEpochInFileTime) * 100)));
}

bool OwnedByThisAccount(const std::string& path, const std::wstring& account_sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, windows::LocalFreer> descriptor_owner(descriptor);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(owner, &text)) return false;
  const std::unique_ptr<void, windows::LocalFreer> text_owner(text);
  return account_sid == text;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The folder a file is opened or removed in, held open without sharing deletion, so it cannot be
// renamed, removed or swapped for a junction while the file is reached through it. A folder that is
// itself a reparse point (a junction or a link someone with write access to its parent planted) is
// refused: LocalSystem must not write or delete where it leads.
Result<UniqueHandle> PinFolderOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  const std::string folder = end > 1 ? path.substr(0, end - 1) : std::string(".");
  UniqueHandle handle(::CreateFileW(Wide(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return LastWindowsError("open " + folder);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return LastWindowsError("stat " + folder);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("open " + folder + ": not a folder (a junction or a link?)");
  }
  return handle;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Begin(const std::string& path, FileAccess access) {
  auto security = NewObjectSecurity::For(access, false);
  if (!security) return security.error().Wrap("create temporary file");
  std::string temp_path = path + ".tmp-" + RandomSuffix();
  HANDLE file = ::CreateFileW(Wide(temp_path).c_str(), GENERIC_WRITE, 0, security->get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError("create temporary file");
  return ReplacingFile(Native(file), path, std::move(temp_path), access);
}

Status ReplacingFile::Write(std::string_view bytes) {
  if (!file_.valid()) return Error("write " + path_ + ": file closed");
  return WriteAll(NativeOf(file_.get()), bytes, temp_path_);
}

Status ReplacingFile::Commit() {
  if (!file_.valid()) return Error("replace " + path_ + ": file closed");
  auto fail = [&](const Error& error) {
    Discard();
    return error;
  };
  if (!::FlushFileBuffers(NativeOf(file_.get()))) return fail(LastWindowsError("flush file"));
  if (Status closed = file_.Close("close file"); !closed) return fail(closed.error());
  if (Status moved = MoveReplacing(temp_path_, path_); !moved) return fail(moved.error());
  temp_path_.clear();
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
  auto security = NewObjectSecurity::For(access, true);
  if (!security) return security.error().Wrap("mkdir " + path);
  // Skip the drive ("C:") or the server and share of a UNC path: they are never created.
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') start = 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    start = path.find_first_of("/\\", 2);
    start = start == std::string::npos ? path.size() : path.find_first_of("/\\", start + 1);
    if (start == std::string::npos) start = path.size();
  }
  for (size_t pos = start; pos <= path.size(); ++pos) {
    if (pos != path.size() && !IsSeparator(path[pos])) continue;
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || IsSeparator(prefix.back()) || (prefix.size() == 2 && prefix[1] == ':')) continue;
    if (!::CreateDirectoryW(Wide(prefix).c_str(), security->get())) {
      const Error failure = LastWindowsError("mkdir " + prefix);
      // A parent this account may not write refuses to make a folder that is already there.
      const DWORD found = ::GetFileAttributesW(Wide(prefix).c_str());
      if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure;
    }
  }
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastWindowsError("stat " + path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return file.error();
  std::string content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file->get(), &size) && size.QuadPart > 0)
    content.reserve(static_cast<size_t>(size.QuadPart));
  std::vector<char> buffer(65536);
  for (;;) {
    auto got = ReadSome(file->get(), buffer.data(), buffer.size(), path);
    if (!got) return got.error();
    if (*got == 0) break;
    content.append(buffer.data(), *got);
  }
  return content;
}

namespace {

// Its folder pinned while the file is opened: a folder swapped for a junction must not lend its files.
Result<UniqueHandle> OpenStateHandle(const std::string& path, uint64_t max_bytes, uint64_t& size) {
  auto folder = PinFolderOf(path);
  if (!folder) return folder.error();
  // The reparse point itself is opened, never what a junction or symbolic link points to.
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return LastWindowsError("open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return LastWindowsError("stat " + path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(path + " is a link, not the connector's file");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error(path + " is not a regular file");
  }
  if (info.nNumberOfLinks != 1)
    return Error(path + " has other names (a hard link), not the connector's file");
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  return file;
}

}  // namespace

Result<InputFile> InputFile::OpenState(const std::string& path, uint64_t max_bytes) {
  uint64_t size = 0;
  auto file = OpenStateHandle(path, max_bytes, size);
  if (!file) return file.error();
  return InputFile(Native(file->Release()), size, path);
}

Result<std::string> ReadStateFile(const std::string& path, uint64_t max_bytes) {
  uint64_t size = 0;
  auto file = OpenStateHandle(path, max_bytes, size);
  if (!file) return file.error();
  std::string content;
  content.reserve(static_cast<size_t>(size));
  std::vector<char> buffer(65536);
  for (;;) {
    auto got = ReadSome(file->get(), buffer.data(), buffer.size(), path);
    if (!got) return got.error();
    if (*got == 0) break;
    if (content.size() + *got > max_bytes) {
      return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer.data(), *got);
  }
  return content;
}

// On Windows a file's readers come from its folder's inherited access list, which the installer
// limits to the service and the machine's users: there is no "others" bit to take away.
Status RemoveAccessForOthers(const std::string& path) {
  if (!PathExists(path)) return LastWindowsError("stat " + path);
  return Ok();
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MayWriteFolder(const std::string& folder) {
  std::string existing = folder;
  while (!existing.empty() && ::GetFileAttributesW(Wide(existing).c_str()) == INVALID_FILE_ATTRIBUTES) {
    const size_t separator = existing.find_last_of("\\/");
    if (separator == std::string::npos || separator == 0) return false;
    existing.resize(separator);
  }
  // The system's access check for this token: a file made and removed again at once.
  const std::string probe = existing + "\\.brenvault-write-check-" + std::to_string(::GetCurrentProcessId());
  UniqueHandle file(::CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return file.valid();
}

Status CheckAdministratorsFolder(const std::string& folder) {
  const DWORD attributes = ::GetFileAttributesW(Wide(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastWindowsError("open " + folder);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(folder + " is not a folder (a link, or a file)");
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  auto folder = PinFolderOf(path);
  if (!folder) return folder.error().Wrap("remove " + path);
  // A link at the name itself is removed, not followed.
  if (!::DeleteFileW(Wide(path).c_str())) return LastWindowsError("remove " + path);
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) { return MoveReplacing(from, to); }

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  // A junction in place of the folder is not listed: its names are another folder's.
  auto pinned = PinFolderOf(path + "\\*");
  if (!pinned) return pinned.error();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(Wide(path + "\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return LastWindowsError("open " + path);
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, &::FindClose);
  const auto account_sid = CurrentAccountSid();
  std::vector<FolderEntry> entries;
  do {
    const std::string name = windows::Narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    entry.is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entry.modified = TimeOf(found.ftLastWriteTime);
    entry.private_to_this_account = account_sid && OwnedByThisAccount(path + "\\" + name, *account_sid);
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) return windows::WindowsError("list " + path, error);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Status RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(Wide(path)), error);
  if (error) return Error("remove " + path + ": " + error.message());
  return Ok();
}

std::string SystemTempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return "C:\\Windows\\Temp";
  while (length > 3 && (buffer[length - 1] == L'\\' || buffer[length - 1] == L'/')) --length;
  return windows::Narrow(std::wstring_view(buffer, length));
}

Result<OutputFile> OutputFile::OpenForAppend(const std::string& path, FileAccess access) {
  auto security = NewObjectSecurity::For(access, false);
  if (!security) return security.error().Wrap("open " + path);
  auto folder = PinFolderOf(path);
  if (!folder) return folder.error().Wrap("open " + path);
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                                  security->get(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return LastWindowsError("open " + path);
  // Appending through a link or to a second name of another file would write where the name's
  // creator chose.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return LastWindowsError("stat " + path);
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    return Error("open " + path + ": not a file of its own (a link, or a second name of another file)");
  }
  return OutputFile(Native(file.Release()), path);
}

Result<OutputFile> OutputFile::CreateNew(const std::string& path, FileAccess access) {
  auto security = NewObjectSecurity::For(access, false);
  if (!security) return security.error().Wrap("open " + path);
  HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              security->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError("open " + path);
  return OutputFile(Native(file), path);
}

Status OutputFile::Write(std::string_view bytes) {
  if (!file_.valid()) return Error("write " + path_ + ": file closed");
  return WriteAll(NativeOf(file_.get()), bytes, path_);
}

Result<InputFile> InputFile::Open(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return file.error();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->get(), &size)) return LastWindowsError("stat " + path);
  return InputFile(Native(file->Release()), static_cast<uint64_t>(size.QuadPart), path);
}

Result<size_t> InputFile::Read(char* buffer, size_t capacity) {
  if (!file_.valid()) return Error("read " + path_ + ": file closed");
  return ReadSome(NativeOf(file_.get()), buffer, capacity, path_);
}

Result<PrivateTempFolder> PrivateTempFolder::Create(const std::string& parent, std::string_view prefix) {
  auto security = NewObjectSecurity::For(FileAccess::kPrivate, true);
  if (!security) return security.error().Wrap("create temporary folder in " + parent);
  // A fresh random name each try: a folder left behind by someone else, or planted to catch our files,
  // is never reused (CreateDirectory fails on an existing name).
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = parent + "\\" + std::string(prefix) + RandomSuffix();
    if (::CreateDirectoryW(Wide(path).c_str(), security->get())) return PrivateTempFolder(std::move(path));
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return LastWindowsError("create temporary folder in " + parent);
  }
  return Error("create temporary folder in " + parent + ": no free name");
}

void WriteToStandardError(std::string_view text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  static_cast<void>(WriteAll(error, text, "standard error"));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return LastWindowsError("open lock file " + path);
  OVERLAPPED whole_file{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole_file)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return Error(path + " is held by another process", ErrorCode::kBusy);
    return windows::WindowsError("lock " + path, error);
  }
  return FileLock(Native(file.Release()));
}

Status CloseNativeHandle(std::intptr_t value, const std::string& what) {
  if (!::CloseHandle(NativeOf(value))) return LastWindowsError(what);
  return Ok();
}

}  // namespace brenvault::platform
