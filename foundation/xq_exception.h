// The house exceptions and three small helpers of the same unit (errno text, trimming, a
// temporary file that removes itself).
//
// Every subsystem throws these by value and catches them by reference. Configuration checks
// and system-call failures throw at start-up or from the recursive mutex; protocol engines never
// throw across a channel. Thread-safe: nothing here keeps shared state.
#pragma once

#include <exception>
#include <string>

namespace xqKIT {

// Base of the house exceptions: one message text, returned by what() for the exception's life.
class xq_exception : public std::exception {
public:
  explicit xq_exception(std::string message) : message_(std::move(message)) {}
  ~xq_exception() override = default;
  const char* what() const noexcept override { return message_.c_str(); }
  std::string message() const { return message_; }

private:
  std::string message_;
};

// Thrown by failing system calls (the recursive mutex among them). The message is the given
// text followed directly, without separator, by the backtrace text of xq_backtrace().
class xq_exception_backtrace : public xq_exception {
public:
  explicit xq_exception_backtrace(const std::string& text);
};

// Thrown by the JSON pull reader: a plain class, deliberately not an std::exception.
class xq_exception_json {
public:
  explicit xq_exception_json(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

private:
  std::string message_;
};

// Thrown by the script host: a plain class like xq_exception_json.
class xq_exception_lua {
public:
  explicit xq_exception_lua(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

private:
  std::string message_;
};

// The text of the calling thread's current errno as xq_strerror gives it:
// ". strerror: <hex> (<decimal>) <system text>".
std::string xq_errno_text();

// Removes trailing and then leading characters that belong to the set.
void xq_trim(std::string& text, const char* set);

// Removes the file it names when it goes out of scope (when the path is not empty); a failed
// removal is ignored. For files that must not outlive an operation.
class xq_temp_file {
public:
  xq_temp_file() = default;
  explicit xq_temp_file(std::string path) : path_(std::move(path)) {}
  ~xq_temp_file();
  xq_temp_file(const xq_temp_file&) = delete;
  xq_temp_file& operator=(const xq_temp_file&) = delete;

  void set(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace xqKIT
