/*
 * Turns error numbers into uniform messages naming the operation, the path and the cause.
 */
#include "common/error_text.h"

#include <cstring>

std::string systemDescription(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) {
    // Only ASCII capitals change; other bytes pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string pathErrorText(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(systemDescription(err));
  return text;
}
