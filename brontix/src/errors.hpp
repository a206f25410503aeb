// The runtime's own failures. Kernel and loader code throws these; the Python shim maps each to
// the exception a caller of the runtime expects (see bindings.cpp).
#pragma once

#include <stdexcept>
#include <string>

namespace brontix {

// Model files whose content is not a loadable BERT model: header, configuration or tensors.
class ModelError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A value the caller passed that the runtime cannot take: ids, lengths, shapes, devices.
class InputError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// An argument of the wrong kind, such as an input tensor whose dtype is not int32.
class InputTypeError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// Calls in an order the runtime cannot follow, such as running a stream before it is built.
class UsageError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// An operating-system failure on a named file. The errno is kept so that Python raises the
// matching OSError subclass (FileNotFoundError, PermissionError, IsADirectoryError, ...); the
// reason, when given, says more than the errno's own text.
class FileError : public std::runtime_error {
public:
  FileError(int error_number, std::string path, std::string reason = "")
      : std::runtime_error(path), error_number_(error_number), path_(std::move(path)),
        reason_(std::move(reason)) {}
  int error_number() const { return error_number_; }
  const std::string &path() const { return path_; }
  const std::string &reason() const { return reason_; }

private:
  int error_number_;
  std::string path_;
  std::string reason_;
};

} // namespace brontix
