#pragma once
// The line a benchmark prints for each path it measures; scripts/bench-all
// gathers them from every benchmark into one table. Fields, tab-separated:
//   RESULT  path  this project's figure  floor or peer  ratio  target  holds
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::bench {

inline double MedianOf(std::vector<double> V) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    const size_t n = V.size();
    return n % 2 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
}

inline std::string Fixed(double Value, int Digits) {
    char s[64];
    std::snprintf(s, sizeof s, "%.*f", Digits, Value);
    return s;
}

// "0.080 s (0.075-0.090)": the median and the range over the rounds.
inline std::string Spread(const std::vector<double>& V, int Digits, const char* Unit) {
    if (V.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(V.begin(), V.end());
    std::string s = Fixed(MedianOf(V), Digits) + " " + Unit;
    if (V.size() > 1) s += " (" + Fixed(*lo, Digits) + "-" + Fixed(*hi, Digits) + ")";
    return s;
}

// A[i] / B[i], round by round.
inline std::vector<double> Ratios(const std::vector<double>& A, const std::vector<double>& B) {
    std::vector<double> r;
    for (size_t i = 0; i < A.size() && i < B.size(); ++i)
        r.push_back(B[i] > 0 ? A[i] / B[i] : 0);
    return r;
}

// The ratio of the two medians, the figure a target is held against, and the
// range of the ratios round by round: "1.64 x (rounds 0.55-2.24)".
inline double MedianRatio(const std::vector<double>& Ours, const std::vector<double>& Floor) {
    const double f = MedianOf(Floor);
    return f > 0 ? MedianOf(Ours) / f : 0;
}
inline std::string RatioText(const std::vector<double>& Ours, const std::vector<double>& Floor) {
    const std::vector<double> r = Ratios(Ours, Floor);
    std::string s = Fixed(MedianRatio(Ours, Floor), 2) + " x";
    if (r.size() > 1) {
        const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
        s += " (rounds " + Fixed(*lo, 2) + "-" + Fixed(*hi, 2) + ")";
    }
    return s;
}

inline void Result(const std::string& Path, const std::string& Ours, const std::string& Floor,
                   const std::string& Ratio, const std::string& Target, bool Holds) {
    std::printf("RESULT\t%s\t%s\t%s\t%s\t%s\t%s\n", Path.c_str(), Ours.c_str(), Floor.c_str(),
                Ratio.c_str(), Target.c_str(), Holds ? "yes" : "NO");
    std::fflush(stdout);
}

// A figure with no target of its own, shown beside its peer.
inline void Report(const std::string& Path, const std::string& Ours, const std::string& Floor,
                   const std::string& Ratio) {
    std::printf("RESULT\t%s\t%s\t%s\t%s\treport\t-\n", Path.c_str(), Ours.c_str(), Floor.c_str(),
                Ratio.c_str());
    std::fflush(stdout);
}

// Runs Rounds rounds of both sides, the side that goes first changing every
// round: on a shared virtual machine whatever runs second in a round is
// measured on other terms.
template <class A, class B> void AlternateRounds(int Rounds, A&& First, B&& Second) {
    for (int i = 0; i < Rounds; ++i) {
        if (i % 2 == 0) {
            First();
            Second();
        } else {
            Second();
            First();
        }
    }
}

} // namespace vesk::bench
