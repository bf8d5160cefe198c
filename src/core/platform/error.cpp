#include "core/platform/error.hpp"

#include <cstring>

namespace corvane {

namespace {
std::string fileMessage(const std::string& operation, const std::string& path, int errorNumber) {
    return "could not " + operation + " " + path + ": " + std::strerror(errorNumber);
}
}  // namespace

std::string describeError(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->description();
    return error.what();
}

FileError::FileError(std::string operation, std::string path, int errorNumber)
    : Error(fileMessage(operation, path, errorNumber)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      errno_(errorNumber) {}

FileError::FileError(std::string operation, std::string path, int errorNumber, const std::string& reason)
    : Error("could not " + operation + " " + path + ": " + reason),
      operation_(std::move(operation)),
      path_(std::move(path)),
      errno_(errorNumber) {}

}  // namespace corvane
