// FFmpeg's log callback of the media layer and the per-thread capture of its error lines.
#include "native/apple/av_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace omb::av {

// The state is per thread, so the callback needs no lock although FFmpeg may call it from several
// threads at once.
struct LogSink {
  // The innermost capture of this thread, and an error line that arrives in pieces.
  static thread_local LogCapture* current;
  static thread_local std::string partial;

  static void log(void* context, int level, const char* format, va_list args) {
    LogCapture* capture = current;
    // FFmpeg's larger levels are less severe, and bits above the low byte can carry a colour, so
    // they are masked off.
    if (capture == nullptr || (level & 0xff) > AV_LOG_ERROR || format == nullptr) return;
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    // The name is added only at the start of a line. A logging context begins with a pointer to
    // its AVClass.
    if (partial.empty() && context != nullptr) {
      const AVClass* cls = *static_cast<const AVClass* const*>(context);
      const char* name = cls != nullptr && cls->item_name != nullptr ? cls->item_name(context) : nullptr;
      if (name != nullptr && *name != '\0') partial = std::string(name) + ": ";
    }
    partial += text;
    // The newline is sought in the format, so text cut at the buffer's end still completes its
    // line.
    const std::size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n') return;
    while (!partial.empty() && (partial.back() == '\n' || partial.back() == '\r' || partial.back() == ' ')) {
      partial.pop_back();
    }
    capture->last_error_.swap(partial);
    // After the swap, partial holds the previous error, which must not lead the next line.
    partial.clear();
  }
};

thread_local LogCapture* LogSink::current = nullptr;
thread_local std::string LogSink::partial;

void quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&LogSink::log); });
}

// Clearing partial keeps a fragment begun outside this capture out of its first line.
LogCapture::LogCapture() : outer_(LogSink::current) {
  LogSink::current = this;
  LogSink::partial.clear();
}

// Restoring outer_ relies on captures ending in reverse order, as scoped objects do.
LogCapture::~LogCapture() {
  LogSink::current = outer_;
  LogSink::partial.clear();
}

std::string LogCapture::explain(const std::string& text) const {
  return last_error_.empty() ? text : text + " (" + last_error_ + ")";
}

}  // namespace omb::av
