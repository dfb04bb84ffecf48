/*
 * Turns phase timings and the process status text into printable lines, reads that status from the
 * system, and writes lines to standard error. The two formatters work purely on their arguments,
 * and append_format is their shared way of adding printf-style text to a string. Problems while
 * reading or writing are not raised as errors: a reader answers none and the writer stops.
 */
#include "engine/boost/round/profile_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vostrel {

namespace {

double seconds_of(const PhaseLine& e) {
  return static_cast<double>(e.secs) + static_cast<double>(e.nanos) / 1e9;
}

bool is_nested(std::string_view label) { return label.find('.') != std::string_view::npos; }

// snprintf returns the length it needed without the terminator. Text of up to 255 characters fits
// the stack buffer; a length of 300 leads to a second pass into 301 bytes, trimmed back to 300.
template <class... Args>
void append_format(std::string& out, const char* fmt, Args... args) {
  char buf[256];
  const int len = std::snprintf(buf, sizeof buf, fmt, args...);
  if (len < 0) return;
  if (static_cast<std::size_t>(len) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(len));
    return;
  }
  std::string big(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, args...);
  big.resize(static_cast<std::size_t>(len));
  out += big;
}

}  // namespace

// For phases a = 3 s, a.x = 2 s and b = 1 s the total is 4 s: a shows 75%, b shows 25%, and a.x is
// listed between them without a share.
std::string format_phase_table(std::span<const PhaseLine> entries) {
  double total = 0.0;
  for (const PhaseLine& e : entries) {
    if (!is_nested(e.label)) total += seconds_of(e);
  }
  std::string out;
  append_format(out, "[vostrel fit profile] top-level phases %.2fs (nested '.' spans are subsets):\n", total);
  std::vector<const PhaseLine*> order;
  order.reserve(entries.size());
  for (const PhaseLine& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const PhaseLine* a, const PhaseLine* b) {
    return a->secs != b->secs ? a->secs > b->secs : a->nanos > b->nanos;
  });
  // The floor keeps the division defined when the top-level phases add up to zero.
  const double denom = std::max(total, 1e-9);
  for (const PhaseLine* e : order) {
    // A string_view need not end in a null character, which %s requires, hence the copy.
    const std::string label(e->label);
    append_format(out, "  %-24s %8.3fs  ", label.c_str(), seconds_of(*e));
    if (!is_nested(e->label)) append_format(out, "%5.1f%%", seconds_of(*e) * 100.0 / denom);
    out += '\n';
  }
  return out;
}

// The status values are in kB, so "VmRSS: 20480 kB" prints as 20 MB. If a field occurs twice, the
// later value wins.
std::optional<std::string> format_memory_line(std::string_view stage, std::string_view status_text) {
  std::optional<double> rss_kb;
  std::optional<double> hwm_kb;
  std::size_t pos = 0;
  while (pos < status_text.size()) {
    std::size_t eol = status_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = status_text.size();
    std::istringstream fields{std::string(status_text.substr(pos, eol - pos))};
    std::string name;
    std::string value;
    if (fields >> name >> value) {
      if (name == "VmRSS:" || name == "VmHWM:") {
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // An unmoved end pointer means no number was read, which tells bad text apart from a
        // genuine 0.
        if (end != value.c_str()) (name == "VmRSS:" ? rss_kb : hwm_kb) = v;
      }
    }
    pos = eol + 1;
  }
  if (!rss_kb || !hwm_kb) return std::nullopt;
  std::string out = "[mem] ";
  const std::string st(stage);
  append_format(out, "%-22s rss %6.0f MB   peak %6.0f MB", st.c_str(), *rss_kb / 1024.0, *hwm_kb / 1024.0);
  return out;
}

// The newline joins the text before writing so that both go out together. The loop continues after
// a partial write, and a failed write drops the remainder.
void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> read_process_status() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace vostrel
