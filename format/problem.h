// The text of a problem found in an image or a file, printf-formatted.
#ifndef VELK_FORMAT_PROBLEM_H_
#define VELK_FORMAT_PROBLEM_H_

#include <cstdio>
#include <string>

namespace velk {

template <class... Args>
std::string Problem(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace velk

#endif  // VELK_FORMAT_PROBLEM_H_
