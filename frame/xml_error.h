// The exception of every configuration parser: it owns its message text, so tasks that read
// files at the same time never see each other's messages.
#pragma once

#include <stdexcept>

class XmlError : public std::runtime_error {
  public:
    // Message texts are cut to 253 characters.
    static constexpr size_t kMaxText = 253;

    explicit XmlError(const char* message);
    // "%s%s": message and a text (the file name).
    XmlError(const char* message, const char* text);
    // "%s in line %d column %d".
    XmlError(const char* message, int line, int column);
    // "%s (%s) in line %d column %d".
    XmlError(const char* message, const char* text, int line, int column);
};
