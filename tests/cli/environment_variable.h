#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf.h"

namespace pelorun::testing {

// Sets (UTF-8) or, with nothing, removes an environment variable of this
// process. On Windows an empty value removes it too.
inline void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const Result<std::wstring> wide_name = widen(name);
  const Result<std::wstring> wide_value = widen(value.value_or(""));
  ASSERT_TRUE(wide_name && wide_value);
  ASSERT_EQ(_wputenv_s(wide_name->c_str(), wide_value->c_str()), 0);
#else
  ASSERT_EQ(value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str()), 0);
#endif
}

}  // namespace pelorun::testing
