/*
 * Gives FileRefusal values their own error category, so a refusal travels as a std::error_code
 * beside errno codes and prints fixed text.
 */
#include "platform/safe_file.h"

#include <string>

// Why a safe open refused a file: the same words on both systems.
namespace yav::platform {
namespace {

class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int code) const override {
    switch (static_cast<FileRefusal>(code)) {
      case FileRefusal::NotRegular:
        return "not a regular file";
      case FileRefusal::TooLarge:
        return "file too large";
      case FileRefusal::SymbolicLink:
        return "is a symbolic link";
    }
    // A code outside the enum, such as 0, falls through the switch to this text.
    return "refused";
  }
};

}  // namespace

const std::error_category& file_refusal_category() {
  // A single function-local instance, so every refusal code compares by this category's identity.
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(FileRefusal refusal) {
  return {static_cast<int>(refusal), file_refusal_category()};
}

}  // namespace yav::platform
