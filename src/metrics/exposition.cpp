/*
 * Turns metric families into the lines a scraper reads, appending to a string the caller owns.
 * WriteFamily first checks that at least one series will be written, then emits the HELP and TYPE
 * lines and one line per sample, or a set of bucket, sum and count lines per histogram. Series
 * lines go through appendSeries, which escapes label values, and numbers through AppendValue. The
 * two name checks stand apart: WriteFamily writes names as they are, so they must be checked
 * earlier.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// A double quote stays as it is because help text is not quoted. Working character by character
// keeps the added backslashes from being escaped again.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// name{a="x",b="y"} or name{a="x",le="0.5"}; no braces when there is no label.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& names, const std::vector<std::string>& values,
                  const double* le) {
  out += name;
  out += suffix;
  // le is a pointer so that null can mean "no le label"; a histogram without label names still
  // needs braces for its buckets.
  if (names.empty() && le == nullptr) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Reads values by the index of names, so values must be at least as long; WriteFamily checks
    // this before it calls.
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (le != nullptr) {
    if (!names.empty()) out += ',';
    out += "le=\"";
    AppendValue(out, *le);
    out += '"';
  }
  out += '}';
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room here.
  char buf[32];
  std::to_chars_result r;
  // Below 2^53 every whole number is exact: write it as an integer, so that
  // 1000000 does not come out as "1e+06".
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, r.ptr);
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is refused only in first place: "a1" passes, "1a" does not.
    if (!isAlpha(c) && c != ':' && (i == 0 || !isDigit(c))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isAlpha(name[i]) && (i == 0 || !isDigit(name[i]))) return false;
  }
  return true;
}

void WriteFamily(std::string& out, const MetricFamily& f) {
  const size_t nLabels = f.labelNames.size();
  bool any = false;
  if (f.type == Type::kHistogram) {
    for (const auto& h : f.histograms) {
      // The extra count is the +Inf bucket. The writing loops below repeat the same tests, so the
      // header lines appear exactly when a series follows.
      any = any || (h.labels.size() == nLabels && h.counts.size() == f.bounds.size() + 1);
    }
  } else {
    for (const auto& s : f.samples) any = any || s.labels.size() == nLabels;
  }
  if (!any) return;

  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendHelp(out, f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += typeName(f.type);
  out += '\n';

  if (f.type != Type::kHistogram) {
    for (const auto& s : f.samples) {
      if (s.labels.size() != nLabels) continue;
      appendSeries(out, f.name, "", f.labelNames, s.labels, nullptr);
      out += ' ';
      AppendValue(out, s.value);
      out += '\n';
    }
    return;
  }
  static const double kInf = INFINITY;
  for (const auto& h : f.histograms) {
    if (h.labels.size() != nLabels || h.counts.size() != f.bounds.size() + 1) continue;
    for (size_t i = 0; i < h.counts.size(); ++i) {
      // With bounds 0.5 and 1 and counts 2, 5, 6 this writes le="0.5" 2, le="1" 5 and le="+Inf" 6;
      // the index past the last bound selects kInf.
      appendSeries(out, f.name, "_bucket", f.labelNames, h.labels,
                   i < f.bounds.size() ? &f.bounds[i] : &kInf);
      out += ' ';
      AppendValue(out, static_cast<double>(h.counts[i]));
      out += '\n';
    }
    appendSeries(out, f.name, "_sum", f.labelNames, h.labels, nullptr);
    out += ' ';
    AppendValue(out, h.sum);
    out += '\n';
    appendSeries(out, f.name, "_count", f.labelNames, h.labels, nullptr);
    out += ' ';
    // The counts are cumulative, so the last one is the total. It exists even without bounds, as
    // the size check above demands one count more than bounds.
    AppendValue(out, static_cast<double>(h.counts.back()));
    out += '\n';
  }
}

}  // namespace metrics
