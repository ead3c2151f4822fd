#pragma once
// Times and frequencies of a session in its texts. A session whose speed of light is
// c0 in metres, millimetres, micrometres ... per second (c = 299792458 times a power of
// ten) runs in seconds and Hz; any other (c = 1, say) in a time unit of its own, whose
// numbers are written bare and named as the session's.
#include <string>

namespace quellon::td {

struct TimeUnit {
  bool seconds = true;

  static TimeUnit of_session(double c);

  // "258 ms" in seconds, else "0.258" (3 significant digits by default).
  std::string time(double t, int digits = 3) const;
  // "1.94 GHz" in seconds, else "1.94".
  std::string frequency(double f, int digits = 3) const;
  // A time standing alone in a text: "258 ms", else "0.258 in the session's time unit".
  std::string named_time(double t, int digits = 3) const;
  // A frequency standing alone: "1.1325e10 Hz", else "2.6194 in the inverse of the
  // session's time unit".
  std::string named_frequency(double f) const;
};

}  // namespace quellon::td
