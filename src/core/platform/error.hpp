// The error types of the core library. Every failure the library reports is a
// subclass of Error; description() is the text shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // The user-facing text. Defaults to what() so simple errors need no override.
    virtual std::string description() const { return what(); }
};

// A file-system operation failed; carries the errno that caused it.
class FileError : public Error {
public:
    FileError(const std::string& operation, std::string path, int errorNumber);
    // With a reason of our own in place of the errno text ("not a regular file").
    FileError(const std::string& operation, std::string path, int errorNumber, const std::string& reason);
    const std::string& path() const { return path_; }
    int errorNumber() const { return errno_; }

private:
    std::string path_;
    int errno_;
};

// A document did not have the expected JSON shape (missing key, wrong type,
// not JSON at all).
class DecodingError : public Error {
public:
    using Error::Error;
};

// A wait or a request was cancelled by its caller.
class CancelledError : public Error {
public:
    CancelledError() : Error("The operation was cancelled.") {}
};

// The user-facing text of any exception: description() for ours, what()
// for everything else.
std::string describeError(const std::exception& error);

}  // namespace corvane
