// The trace formatter.
//
// Each directive is parsed here and its argument fetched with the type the
// directive names; the rendering of one directive is left to snprintf with a
// normalised directive (I64 becomes ll, `*` becomes the number). Nothing of
// the caller's format reaches snprintf unparsed.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "host_impl.h"

namespace tavrin {
namespace {

// Keeps a huge width or precision in a format, or one passed through `*`, from growing the output
// without bound.
constexpr int kMaxWidth = 4096;  // also the largest precision

// The size modifier of a directive. It picks the type given to va_arg; I64 and ll share kLL.
enum class Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kBigL };

// T must be the type that directive names, since snprintf takes value through its own varargs. The
// first pass renders into small; n excludes the terminator, so 127 characters still fit and 128
// take the second pass, straight into out.
template <class T>
void AppendF(std::string& out, const std::string& directive, T value) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  // An encoding error, such as a wide character the locale cannot represent, adds nothing to the
  // line.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, n);
    return;
  }
  const size_t old = out.size();
  // The extra byte is for the terminator snprintf writes; the last resize drops it again.
  out.resize(old + n + 1);
  std::snprintf(out.data() + old, n + 1, directive.c_str(), value);
  out.resize(old + n);
}

// Consumes every digit but stops accumulating above the cap, so n cannot overflow: 99999 stops at
// 9999 and returns 4096. Without digits the result is 0, which makes "%.s" a precision of zero.
int ParseNumber(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n <= kMaxWidth) n = n * 10 + (*p - '0');
    ++p;
  }
  return n > kMaxWidth ? kMaxWidth : n;
}

// long, long long and ptrdiff_t are one type here, not on every ABI.
// NOLINTBEGIN(bugprone-branch-clone)
long long SignedArg(Length len, va_list* ap) {
  switch (len) {
    case Length::kHH:
      return static_cast<signed char>(va_arg(*ap, int));
    case Length::kH:
      return static_cast<short>(va_arg(*ap, int));
    case Length::kL:
      return va_arg(*ap, long);
    case Length::kLL:
      return va_arg(*ap, long long);
    case Length::kZ:
    case Length::kT:
      return va_arg(*ap, ptrdiff_t);
    case Length::kJ:
      return va_arg(*ap, intmax_t);
    default:
      return va_arg(*ap, int);
  }
}

// Kept apart from SignedArg because the value is widened to 64 bits: 0xFFFFFFFF fetched as int
// would be sign-extended and print sixteen f's under %x instead of eight.
unsigned long long UnsignedArg(Length len, va_list* ap) {
  switch (len) {
    case Length::kHH:
      return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case Length::kH:
      return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case Length::kL:
      return va_arg(*ap, unsigned long);
    case Length::kLL:
      return va_arg(*ap, unsigned long long);
    case Length::kZ:
    case Length::kT:
      return va_arg(*ap, size_t);
    case Length::kJ:
      return va_arg(*ap, uintmax_t);
    default:
      return va_arg(*ap, unsigned);
  }
}
// NOLINTEND(bugprone-branch-clone)

// Formats one directive starting after its '%'; returns the position after
// it. Unknown directives are copied as they stand.
const char* FormatDirective(std::string& out, const char* start, va_list* ap) {
  const char* p = start + 1;
  // Tested before the modifiers, because otherwise the t would be read as a length and the e as a
  // floating-point conversion, fetching a double.
  if (std::strncmp(p, "terr", 4) == 0) {
    out += ErrorText(static_cast<tERROR>(va_arg(*ap, int)));
    return p + 4;
  }
  std::string directive = "%";
  while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) directive += *p++;
  int width = -1;
  if (*p == '*') {
    ++p;
    width = va_arg(*ap, int);
    // As in printf, a negative `*` width means left-aligned: -3 becomes the flag '-' and width 3.
    // INT32_MIN has no positive counterpart in int, so it goes directly to the cap.
    if (width < 0) {
      directive += '-';
      width = width == INT32_MIN ? kMaxWidth : -width;
    }
    if (width > kMaxWidth) width = kMaxWidth;
  } else if (*p >= '0' && *p <= '9') {
    width = ParseNumber(p);
  }
  if (width >= 0) directive += std::to_string(width);
  if (*p == '.') {
    ++p;
    int precision;
    if (*p == '*') {
      ++p;
      precision = va_arg(*ap, int);  // negative: as if there were none
      if (precision > kMaxWidth) precision = kMaxWidth;
    } else {
      precision = ParseNumber(p);
    }
    // A negative precision leaves out the dot as well, since a lone "." would mean precision zero.
    if (precision >= 0) {
      directive += '.';
      directive += std::to_string(precision);
    }
  }

  Length len = Length::kNone;
  if (std::strncmp(p, "I64", 3) == 0) {
    len = Length::kLL;
    p += 3;
  } else if (*p == 'h') {
    len = p[1] == 'h' ? Length::kHH : Length::kH;
    p += p[1] == 'h' ? 2 : 1;
  } else if (*p == 'l') {
    len = p[1] == 'l' ? Length::kLL : Length::kL;
    p += p[1] == 'l' ? 2 : 1;
  } else if (*p == 'z' || *p == 'j' || *p == 't' || *p == 'L') {
    len = *p == 'z' ? Length::kZ : *p == 'j' ? Length::kJ : *p == 't' ? Length::kT : Length::kBigL;
    ++p;
  }

  const char conv = *p;
  if (conv == '\0') {
    // Copies from the '%' on and returns the terminator's position, which ends the loop in
    // FormatTraceV.
    out.append(start);  // an unfinished directive at the end
    return p;
  }
  ++p;
  switch (conv) {
    case 'd':
    case 'i':
      // SignedArg has already applied the length, so a single "ll" directive serves every integer
      // size.
      AppendF(out, directive + "ll" + conv, SignedArg(len, ap));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      AppendF(out, directive + "ll" + conv, UnsignedArg(len, ap));
      break;
    case 'c':
      if (len == Length::kL) {
        AppendF(out, directive + "lc", static_cast<wint_t>(va_arg(*ap, wint_t)));
      } else {
        AppendF(out, directive + "c", va_arg(*ap, int));
      }
      break;
    case 's':
      if (len == Length::kL) {
        const wchar_t* text = va_arg(*ap, const wchar_t*);
        // The substitute is a narrow literal and so needs "s", not "ls". Width and precision still
        // apply to it.
        if (text == nullptr) {
          AppendF(out, directive + "s", "(null)");
        } else {
          AppendF(out, directive + "ls", text);
        }
      } else {
        const char* text = va_arg(*ap, const char*);
        AppendF(out, directive + "s", text ? text : "(null)");
      }
      break;
    case 'p':
      AppendF(out, directive + "p", va_arg(*ap, void*));
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == Length::kBigL) {
        AppendF(out, directive + "L" + conv, va_arg(*ap, long double));
      } else {
        AppendF(out, directive + conv, va_arg(*ap, double));
      }
      break;
    case 'n':
      // The argument is still consumed, so that the directives after it get their own.
      va_arg(*ap, void*);  // never written through
      break;
    case '%':
      out += '%';
      break;
    default:
      // Copies from '%' through the unknown letter. No argument is fetched for the letter itself,
      // as its type is unknown.
      out.append(start, p);
      break;
  }
  return p;
}

}  // namespace

std::string FormatTraceV(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  va_list ap;
  // Where va_list is an array type, the parameter args is really a pointer and &args would have
  // the wrong type; a local copy can be passed by address. FormatDirective advances this copy from
  // one directive to the next.
  va_copy(ap, args);
  const char* p = format;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p);
      break;
    }
    out.append(p, percent);
    p = FormatDirective(out, percent, &ap);
  }
  va_end(ap);
  return out;
}

std::string FormatTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatTraceV(format, args);
  va_end(args);
  return out;
}

}  // namespace tavrin
