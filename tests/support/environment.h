// Setting and removing environment variables in tests, on every platform the tests run on.
#pragma once

#include <string>

namespace brenvault::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace brenvault::testing
