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
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Paired {
  double figure;
  double baseline;
};

// Runs `rounds` rounds of figure then baseline (the order flips every round)
// and returns the median time of each.
inline Paired alternate(int rounds, const std::function<void()>& figure, const std::function<void()>& baseline) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(seconds_of(figure));
      b.push_back(seconds_of(baseline));
    } else {
      b.push_back(seconds_of(baseline));
      a.push_back(seconds_of(figure));
    }
  }
  return {median(a), median(b)};
}

// One table row on standard output, read by tools/bench.sh:
// ROW|<row>|<what>|<figure>|<baseline>|<ratio>|<target>|<met>
inline void print_row(const std::string& row, const std::string& what, const std::string& figure,
                      const std::string& baseline, double ratio, double target, bool lower_is_better = true) {
  const bool met = lower_is_better ? ratio <= target : ratio >= target;
  std::printf("ROW|%s|%s|%s|%s|%.3f|%s %.2f|%s\n", row.c_str(), what.c_str(), figure.c_str(), baseline.c_str(), ratio,
              lower_is_better ? "<=" : ">=", target, met ? "yes" : "NO");
  std::fflush(stdout);
}

inline std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace bench
