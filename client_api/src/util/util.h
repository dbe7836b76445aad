// The library's handlers for failed Boost assertion checks, and small text and file helpers.
//
// Boost's checks stay active in every build (BOOST_ENABLE_ASSERT_HANDLER is a public definition
// of the library). The first failed check of a process appends one line to
// "tarvo-crash-log.txt" in the user data directory and logs it; then the process ends with exit
// status 1, or, when the configuration key `exitOnBoostAssertFail` is false, the check throws
// AssertionFailedException. Later failures write and log nothing but end or throw the same way,
// so code never runs on past a condition that does not hold.
#pragma once

#include <exception>
#include <string>
#include <vector>

// Thrown by a failed Boost check when `exitOnBoostAssertFail` is false.
class AssertionFailedException : public std::exception {
 public:
  explicit AssertionFailedException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace tarvo {

// True when `suffix` is not empty, is shorter than `text` and ends it, compared byte for byte
// ("a.tpt" ends with ".tpt"; ".tpt" does not, nor does any text end with "").
bool endsWith(const std::string& text, const std::string& suffix);

// `text` without the leading and trailing characters that occur in `characters`.
std::string trimChars(const std::string& text, const std::string& characters);

// Appends to `tokens` the non-empty runs of `text` between characters of `separators`; the
// vector is not cleared. An empty `separators` makes the whole (non-empty) text one token.
void splitString(const std::string& text, const std::string& separators,
                 std::vector<std::string>& tokens);

// Replaces `content` with the bytes of the file at `path` (no line-end translation). False,
// `content` unchanged, when the path is missing, is a directory, or cannot be opened or read.
bool readFileToString(const std::string& path, std::string& content);

// The path between double quotes, with '&' put before every '"' and '&' in it (log form).
std::string quotedPath(const std::string& path);

// Forgets that an assertion failure happened in this process. For tests only.
void resetAssertionHandlerForTesting();

}  // namespace tarvo
