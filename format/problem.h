// The text of a problem found in an image or a file, printf-formatted.
#ifndef VELK_FORMAT_PROBLEM_H_
#define VELK_FORMAT_PROBLEM_H_

#include <cstdio>
#include <cstring>
#include <string>

#include "tavrin/errors.h"

namespace velk {

// A problem's text in a buffer of its own: no heap and no destructor, so a
// fault guard may jump over one (the checks run over mapped images). A check
// tells by its tERROR whether it found a problem, the text only what it is.
class ProblemText {
 public:
  ProblemText() = default;
  ProblemText(const char* text) { std::snprintf(text_, sizeof text_, "%s", text); }  // NOLINT
  bool empty() const { return text_[0] == '\0'; }
  const char* c_str() const { return text_; }
  // For callers outside fault guards that build messages with it.
  operator std::string() const { return text_; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const ProblemText& a, const char* b) {
    return std::strcmp(a.text_, b) == 0;
  }
  friend bool operator==(const ProblemText& a, const std::string& b) { return b == a.text_; }

  template <class... Args>
  static ProblemText Format(const char* format, Args... args) {
    ProblemText p;
    std::snprintf(p.text_, sizeof p.text_, format, args...);
    return p;
  }

 private:
  char text_[256] = {};
};

template <class... Args>
ProblemText Problem(const char* format, Args... args) {
  return ProblemText::Format(format, args...);
}

// A check's refusal: the text into *out (which may be null), `result`
// returned.
inline tERROR Refuse(ProblemText* out, const ProblemText& text,
                     tERROR result = errGENERIC_FAILURE) {
  if (out != nullptr) *out = text;
  return result;
}

}  // namespace velk

#endif  // VELK_FORMAT_PROBLEM_H_
