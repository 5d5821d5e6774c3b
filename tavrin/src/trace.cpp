// Tracing: the level threshold, the sinks and the exported Trace import.
//
// The threshold is an atomic read before anything else, so that a line that
// is not recorded costs one comparison. The active host's threshold is also
// mirrored in one word of the process whose address modules import, so that
// they skip such a line without calling the host at all. Lines are written one at a time; to
// standard error and to a file with a single write each, so that lines of
// several processes appending to one file do not interleave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host_impl.h"

namespace tavrin {
namespace {

// The active host's threshold. With no host every level passes, so that the
// line reaches ImportTrace and is refused there as before.
alignas(tDWORD) tDWORD g_active_threshold = 0xFFFFFFFFu;

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a trace that cannot be written is lost
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Host::Impl::EmitLine(hOBJECT obj, tDWORD level, const std::string& line) {
  std::shared_ptr<const TraceOutput> out;
  {
    std::lock_guard lock(sink_mu);
    out = sink;
  }
  std::lock_guard lock(output_mu);
  switch (out->kind) {
    case TraceOutput::kCallback:
      out->callback(obj, level, line);
      break;
    case TraceOutput::kFile:
      WriteAll(out->fd.get(), line + "\n");
      break;
    case TraceOutput::kStderr:
      WriteAll(STDERR_FILENO, line + "\n");
      break;
  }
}

tERROR Host::TraceV(hOBJECT obj, tDWORD level, const char* format, va_list args) {
  if (level > impl_->trace_level.load(std::memory_order_relaxed)) return errOK;
  if (format == nullptr) return errPARAMETER_INVALID;
  return Guarded([&] {
    const std::string line = FormatTraceV(format, args);
    impl_->lines_formatted.fetch_add(1, std::memory_order_relaxed);
    impl_->EmitLine(obj, level, line);
    return errOK;
  });
}

tERROR Host::Trace(hOBJECT obj, tDWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const tERROR result = TraceV(obj, level, format, args);
  va_end(args);
  return result;
}

void Host::SetTraceLevel(tDWORD level) {
  impl_->trace_level.store(level, std::memory_order_relaxed);
  if (Active() == this) PublishTraceThreshold(this);
}

void PublishTraceThreshold(const Host* active) {
  const tDWORD level = active != nullptr ? active->trace_level() : 0xFFFFFFFFu;
  std::atomic_ref<tDWORD>(g_active_threshold).store(level, std::memory_order_relaxed);
}

tDWORD Host::trace_level() const { return impl_->trace_level.load(std::memory_order_relaxed); }

void Host::TraceToStderr() {
  auto out = std::make_shared<TraceOutput>();
  std::lock_guard lock(impl_->sink_mu);
  impl_->sink = std::move(out);
}

tERROR Host::TraceToFile(const std::string& path) {
  auto out = std::make_shared<TraceOutput>();
  out->fd.reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!out->fd.valid()) return ErrorFromErrno(errno);
  out->kind = TraceOutput::kFile;
  std::lock_guard lock(impl_->sink_mu);
  impl_->sink = std::move(out);
  return errOK;
}

void Host::TraceToCallback(TraceSink sink) {
  if (!sink) {
    TraceToStderr();
    return;
  }
  auto out = std::make_shared<TraceOutput>();
  out->kind = TraceOutput::kCallback;
  out->callback = std::move(sink);
  std::lock_guard lock(impl_->sink_mu);
  impl_->sink = std::move(out);
}

tERROR ImportTrace(hOBJECT obj, tDWORD level, const char* format, va_list args) {
  Host* host = Host::Active();
  return host ? host->TraceV(obj, level, format, args) : errNOT_FOUND;
}

const volatile tDWORD* ImportTraceThreshold() { return &g_active_threshold; }

}  // namespace tavrin
