#pragma once

// A main for benchmark programs that, besides the usual report, prints how
// fast some benchmarks ran relative to others in the same run. Throughput is
// taken from each run's bytes_per_second counter (state.SetBytesProcessed).
//
//   int main(int argc, char** argv) {
//       return benchratio::RunWithRatios(argc, argv, {
//           .ratios = {{"frame CRC / table CRC", "BM_FrameCrc16", "BM_TableCrc", 1.0, 2.0}},
//           .baseline = "BM_Memcpy",
//       });
//   }
//
// With the console format the table follows the benchmark table on stdout;
// with --benchmark_format=json or csv it goes to stderr, so stdout stays
// machine-readable. With --benchmark_repetitions the median aggregate is used
// when the library reports one, otherwise the mean of the repetitions.

#include <string>
#include <vector>

namespace benchratio {

struct Ratio {
    std::string label;
    std::string numerator;    // full benchmark name, as printed ("BM_Parser/2048")
    std::string denominator;  // likewise
    double goal = 0;          // lowest acceptable ratio; 0: none
    double aim = 0;           // ratio worth aiming for; 0: none
};

struct Options {
    std::vector<Ratio> ratios;
    // When not empty, every other benchmark is also shown against this one.
    std::string baseline;
};

// Runs the benchmarks selected on the command line with the display reporter
// chosen there (--benchmark_out files work as usual), then prints the ratios.
// Returns 0, or 1 when a benchmark reported an error or an argument was not
// understood. A ratio whose goal is missed is flagged but does not fail.
// defaultFlags go before the command line's ("--benchmark_repetitions=5"): a
// flag given on the command line comes later and wins.
int RunWithRatios(int argc, char** argv, const Options& options, std::vector<std::string> defaultFlags = {});

}  // namespace benchratio
