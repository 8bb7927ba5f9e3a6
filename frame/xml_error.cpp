/*
 * Builds the message text for each XmlError constructor through one bounded formatter.
 */
#include "frame/xml_error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    // One byte more than kMaxText leaves room for the terminator; vsnprintf cuts longer texts.
    char buf[XmlError::kMaxText + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A null argument for %s would be undefined, so it becomes an empty text.
const char* orEmpty(const char* s) {
    return s ? s : "";
}

}  // namespace

// The message goes through "%s" so that percent signs in it are not taken as conversions.
XmlError::XmlError(const char* message) : std::runtime_error(format("%s", orEmpty(message))) {}

XmlError::XmlError(const char* message, const char* text)
    : std::runtime_error(format("%s%s", orEmpty(message), orEmpty(text))) {}

XmlError::XmlError(const char* message, int line, int column)
    : std::runtime_error(format("%s in line %d column %d", orEmpty(message), line, column)) {}

XmlError::XmlError(const char* message, const char* text, int line, int column)
    : std::runtime_error(
          format("%s (%s) in line %d column %d", orEmpty(message), orEmpty(text), line, column)) {}
