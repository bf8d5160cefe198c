#include "core/platform/error.hpp"

#include <cstring>

namespace corvane {

namespace {
std::string fileMessage(const std::string& operation, const std::string& path, int errorNumber) {
    return "could not " + operation + " " + path + ": " + std::strerror(errorNumber);
}
}  // namespace

FileError::FileError(std::string operation, std::string path, int errorNumber)
    : Error(fileMessage(operation, path, errorNumber)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      errno_(errorNumber) {}

}  // namespace corvane
