// FFmpeg's log, kept inside the media layer: FFmpeg's lines never reach the host's standard error.
// The media layer installs its own log callback once per process (FFmpeg's log level, which the host
// may have set, is left as it is); the callback drops every line except the error lines logged on a
// thread while that thread holds a LogCapture, which keeps the last of them for the media layer's own
// messages. Any thread may log through FFmpeg; a capture belongs to the thread that made it.
#pragma once

#include <string>

namespace omb::av {

// Installs the media layer's log callback; the first call does it, later calls return at once.
// Every reader, writer and audio attachment calls this before it calls FFmpeg.
void quiet_logging();

// Collects the error lines FFmpeg logs on this thread from construction to destruction. Captures
// nest: an inner one collects while it lives, then the outer one collects again.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The last complete error line, without FFmpeg's "[name @ address]" prefix and without its
  // newline, preceded by the name of the component that logged it ("h264: no frame!"); "" when
  // there was none.
  const std::string& last_error() const { return last_error_; }

  // "<text> (<last error line>)", or the text alone when no error line was logged.
  std::string explain(const std::string& text) const;

 private:
  friend struct LogSink;
  LogCapture* outer_;
  std::string last_error_;
};

}  // namespace omb::av
