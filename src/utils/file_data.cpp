#include "utils/file_data.hpp"

namespace tolvar {

std::optional<FileData> get_file_data(const std::string&) {
  return std::nullopt;
}

}  // namespace tolvar
