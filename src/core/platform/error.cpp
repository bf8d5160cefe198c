/*
 * Composes the message of a file error and picks the user-facing text of an exception by its
 * runtime type.
 */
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

// The base is initialised before the members, so the message has already been built from `path`
// when `path` is moved into its field.
FileError::FileError(const std::string& operation, std::string path, int errorNumber)
    : Error(fileMessage(operation, path, errorNumber)), path_(std::move(path)), errno_(errorNumber) {}

FileError::FileError(const std::string& operation, std::string path, int errorNumber, const std::string& reason)
    : Error("could not " + operation + " " + path + ": " + reason), path_(std::move(path)), errno_(errorNumber) {}

}  // namespace corvane
