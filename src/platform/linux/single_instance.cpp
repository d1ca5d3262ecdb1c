// Linux: an exclusive lock on a file in the user's runtime folder ($XDG_RUNTIME_DIR, made by logind
// for each signed-in user and removed at the last sign-out), named for the login session. The lock
// ends with the process, however it ends.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/login_session.h"

namespace brenvault::platform {

Result<SingleInstanceGuard> SingleInstanceGuard::Acquire(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0')
    return Error("no runtime folder for this session (XDG_RUNTIME_DIR)");
  const std::string session = LoginSessionKey();
  const std::string path =
      std::string(runtime) + "/" + name + (session.empty() ? "" : "-session" + session) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + SystemErrorText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return SingleInstanceGuard(NativeHandle::kNone, true);
    return Error("lock " + path + ": " + SystemErrorText(error));
  }
  return SingleInstanceGuard(fd, false);
}

}  // namespace brenvault::platform
