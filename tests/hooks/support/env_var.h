// Sets (or unsets) one environment variable for the life of a test scope.
#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/system.h"

namespace yav::test {

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value)
      : name_(name), saved_(platform::get_env(name)) {
    if (value) {
      platform::set_env(name_, *value);
    } else {
      platform::unset_env(name_);
    }
  }
  ~EnvVar() {
    if (saved_) {
      platform::set_env(name_, *saved_);
    } else {
      platform::unset_env(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace yav::test
