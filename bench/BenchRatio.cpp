/*
 * Runs the selected benchmarks through a reporter that passes every call on to the library's
 * display reporter and, along the way, keeps each benchmark's bytes_per_second. After the run,
 * PrintRatios reads what was kept and prints each configured ratio, plus every benchmark against
 * an optional baseline. The kept values live in a map, while a separate vector records names in
 * the order they first appeared, so the output follows run order rather than alphabetical order.
 * RunWithRatios assembles the arguments, runs everything, and chooses stdout or stderr for the
 * extra table.
 */
#include "BenchRatio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>

namespace benchratio {
namespace {

using benchmark::BenchmarkReporter;

// Accumulates per benchmark name across repetitions. Value prefers the median aggregate. Otherwise
// it averages the iteration runs: with no median and runs of 100, 110 and 120 it gives 330 / 3 =
// 110. Value is only valid when Known holds, because with no median and count 0 it would divide by
// zero.
struct Throughput {
    double sum = 0;  // bytes per second, summed over the repetitions
    int count = 0;
    // -1 marks "no median seen", so that a median of 0 still counts as known.
    double median = -1;  // from the median aggregate, when there is one
    bool error = false;

    bool Known() const { return median >= 0 || count > 0; }
    double Value() const { return median >= 0 ? median : sum / count; }
};

// Passes everything on to the reporter that prints, and keeps each
// benchmark's bytes_per_second on the way.
class CollectingReporter : public BenchmarkReporter {
public:
    // The display reporter is not owned here and must outlive this object.
    explicit CollectingReporter(BenchmarkReporter* display) : m_display(display) {}

    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) Collect(run);
        m_display->ReportRuns(runs);
    }

    void Finalize() override { m_display->Finalize(); }

    const std::map<std::string, Throughput>& Results() const { return m_results; }
    const std::vector<std::string>& Order() const { return m_order; }
    bool AnyError() const { return m_anyError; }

private:
    void Collect(const Run& run) {
        const std::string name = run.run_name.str();
        // try_emplace adds a default entry only for a new name, so repetitions that share a run
        // name accumulate into one entry and the name enters m_order once.
        auto [it, added] = m_results.try_emplace(name);
        if (added) m_order.push_back(name);
        Throughput& t = it->second;
        // An errored run leaves the sums untouched. It marks the entry and the whole run, and the
        // error takes precedence over any values already kept for that name.
        if (run.error_occurred) {
            t.error = true;
            m_anyError = true;
            return;
        }
        const auto bps = run.counters.find("bytes_per_second");
        if (bps == run.counters.end()) return;
        // Only iteration runs and the median aggregate are used, so mean and stddev aggregates
        // never mix into the figure.
        if (run.run_type == Run::RT_Iteration) {
            t.sum += bps->second.value;
            ++t.count;
        } else if (run.aggregate_name == "median") {
            t.median = bps->second.value;
        }
    }

    BenchmarkReporter* m_display;
    std::map<std::string, Throughput> m_results;
    std::vector<std::string> m_order;  // first appearance
    bool m_anyError = false;
};

constexpr double kMiB = 1024.0 * 1024.0;

// Formats into a fixed 128-byte buffer, which snprintf truncates if needed. Arguments the format
// does not use are ignored, so callers may pass fewer values.
std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

void PrintRatios(std::ostream& out, const CollectingReporter& collected, const Options& options) {
    const auto& results = collected.Results();
    if (results.empty()) return;
    auto find = [&](const std::string& name) -> const Throughput* {
        const auto it = results.find(name);
        return it == results.end() ? nullptr : &it->second;
    };
    // "n/a" (not run, or no bytes counted), "error", or a throughput.
    auto state = [](const Throughput* t) -> const char* {
        // Returns null when the throughput is usable. The checks run in this order, so an errored
        // benchmark reads "error" even if it also has values.
        if (t == nullptr) return "not run";
        if (t->error) return "error";
        if (!t->Known()) return "no bytes_per_second";
        return nullptr;
    };

    // The width covers every label and every name plus 2, because names are indented two more
    // under "against". For example, with the label "a/b" and the name "BM_X", width is 6 and
    // pad("a/b") is 8 characters long.
    size_t width = 0;
    for (const Ratio& r : options.ratios) width = std::max(width, r.label.size());
    for (const std::string& name : collected.Order()) width = std::max(width, name.size() + 2);
    auto pad = [&](const std::string& s) { return s + std::string(width + 2 - std::min(width + 2, s.size()), ' '); };

    out << "\nRatios (same run)\n";
    for (const Ratio& r : options.ratios) {
        const Throughput* num = find(r.numerator);
        const Throughput* den = find(r.denominator);
        out << "  " << pad(r.label);
        // The numerator is checked first, and only the first side that is unusable is named.
        if (const char* why = state(num)) {
            out << "n/a (" << r.numerator << ": " << why << ")\n";
            continue;
        }
        if (const char* why = state(den)) {
            out << "n/a (" << r.denominator << ": " << why << ")\n";
            continue;
        }
        const double ratio = num->Value() / den->Value();
        out << Format("%6.2fx  (%.0f / %.0f MiB/s)", ratio, num->Value() / kMiB, den->Value() / kMiB);
        // The goal and aim only add flags. With goal 0.90 and aim 0.98, a ratio of 0.95 prints
        // "ok, below aim", 0.85 prints "BELOW GOAL" and 1.00 prints "ok".
        if (r.goal > 0) {
            out << Format("  goal >= %.2f", r.goal);
            if (r.aim > 0) out << Format(", aim %.2f", r.aim);
            out << (ratio >= r.goal ? (r.aim > 0 && ratio < r.aim ? "  ok, below aim" : "  ok") : "  BELOW GOAL");
        }
        out << '\n';
    }

    // The baseline section appears only when a baseline is named and it has a usable throughput.
    // Otherwise it is left out silently.
    const Throughput* base = options.baseline.empty() ? nullptr : find(options.baseline);
    if (base != nullptr && state(base) == nullptr) {
        out << "  against " << options.baseline << Format(" (%.0f MiB/s):\n", base->Value() / kMiB);
        for (const std::string& name : collected.Order()) {
            if (name == options.baseline) continue;
            const Throughput* t = find(name);
            out << "    " << pad(name);
            if (const char* why = state(t))
                out << "n/a (" << why << ")\n";
            else
                out << Format("%8.4fx  (%.0f MiB/s)\n", t->Value() / base->Value(), t->Value() / kMiB);
        }
    }
    // Flushed so that the table is out before the caller writes anything more.
    out.flush();
}

}  // namespace

int RunWithRatios(int argc, char** argv, const Options& options, std::vector<std::string> defaultFlags) {
    // The arguments are argv[0], then the defaults, then the command line, then a null terminator
    // that argc does not count. The pointers refer into defaultFlags, which stays alive until the
    // function returns.
    std::vector<char*> args{argv[0]};
    for (std::string& flag : defaultFlags) args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // Initialize consumes the flags it knows, and anything left over is an argument that was not
    // understood.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The reporter --benchmark_format asks for; it is handed to us to own.
    std::unique_ptr<BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
    // display is declared first, so it is destroyed after the collector that points to it.
    CollectingReporter collecting(display.get());
    benchmark::RunSpecifiedBenchmarks(&collecting);

    // Only the console table may be followed by more text on stdout.
    const bool console = dynamic_cast<benchmark::ConsoleReporter*>(display.get()) != nullptr;
    PrintRatios(console ? display->GetOutputStream() : display->GetErrorStream(), collecting, options);

    benchmark::Shutdown();
    // The status reflects only errored benchmarks. Goals that are missed do not affect it.
    return collecting.AnyError() ? 1 : 0;
}

}  // namespace benchratio
