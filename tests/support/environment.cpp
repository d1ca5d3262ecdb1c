#include "support/environment.h"

#include <cstdlib>

namespace brenvault::testing {

// The C runtime's own calls differ: POSIX setenv, Windows _putenv_s (an empty value removes there).
void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

}  // namespace brenvault::testing
