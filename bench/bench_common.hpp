#pragma once
// Shared by the benchmark programs: the figure and its baseline are measured
// alternately in the same run, and the medians of the rounds are compared,
// so that a noisy shared machine moves both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest-rank percentile (p in 0..100).
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return seconds_since(start);
}

// Calls run(true) for the figure and run(false) for the baseline, `rounds`
// times each, the order flipping every round so that neither side always
// runs on a machine the other has just warmed or loaded.
template <class Run>
void alternate_rounds(int rounds, Run&& run) {
  for (int round = 0; round < rounds; ++round) {
    const bool figure_first = round % 2 == 0;
    run(figure_first);
    run(!figure_first);
  }
}

struct Paired {
  double figure;
  double baseline;
};

// Runs `rounds` rounds of figure and baseline (alternating as above) and
// returns the median time of each.
inline Paired alternate(int rounds, const std::function<void()>& figure, const std::function<void()>& baseline) {
  std::vector<double> a, b;
  alternate_rounds(rounds, [&](bool is_figure) {
    if (is_figure)
      a.push_back(seconds_of(figure));
    else
      b.push_back(seconds_of(baseline));
  });
  return {median(a), median(b)};
}

// The Met column: whether the figure reaches its target.
inline const char* met_text(bool met) { return met ? "met" : "missed"; }

// One table row on standard output, read by tools/bench.sh:
// ROW|<row>|<what>|<figure>|<baseline>|<ratio>|<target>|<met>
inline void print_row(const std::string& row, const std::string& what, const std::string& figure,
                      const std::string& baseline, double ratio, double target, bool lower_is_better = true) {
  const bool met = lower_is_better ? ratio <= target : ratio >= target;
  std::printf("ROW|%s|%s|%s|%s|%.3f|%s %.2f|%s\n", row.c_str(), what.c_str(), figure.c_str(), baseline.c_str(), ratio,
              lower_is_better ? "<=" : ">=", target, met_text(met));
  std::fflush(stdout);
}

// The same for a row whose ratio and target are not plain numbers.
inline void print_row_text(const std::string& row, const std::string& what, const std::string& figure,
                           const std::string& baseline, const std::string& ratio, const std::string& target,
                           bool met) {
  std::printf("ROW|%s|%s|%s|%s|%s|%s|%s\n", row.c_str(), what.c_str(), figure.c_str(), baseline.c_str(), ratio.c_str(),
              target.c_str(), met_text(met));
  std::fflush(stdout);
}

// A row that has no target of its own and shows how a targeted row of the
// same figure scales, e.g. the smaller sizes beside the one with the target.
inline void print_row_for_scale(const std::string& row, const std::string& what, const std::string& figure,
                                const std::string& baseline, const std::string& ratio) {
  std::printf("ROW|%s|%s|%s|%s|%s|none (for scale)|n/a\n", row.c_str(), what.c_str(), figure.c_str(),
              baseline.c_str(), ratio.c_str());
  std::fflush(stdout);
}

// A line that explains a row without being one: NOTE|<row>|<text>
inline void print_note(const std::string& row, const std::string& text) {
  std::printf("NOTE|%s|%s\n", row.c_str(), text.c_str());
  std::fflush(stdout);
}

inline std::string format(const char* pattern, double value) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace bench
