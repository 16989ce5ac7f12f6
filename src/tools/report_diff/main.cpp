// tarn-report-diff: compares two runs of tarn-tests phase by phase and gates
// on regressions. A run is a saved standard output of tarn-tests or a results
// file of tarn-bench.
//
// Exit status: 0 when nothing regressed; 1 when a phase regressed or is
// missing from NEW, a run ended early, or nothing was compared; 2 for a usage
// error, input that cannot be read or parsed ("Error: FILE:LINE: ..." on
// standard error), or runs refused as not comparable. With --bisect the
// statuses suit `git bisect run`: 0 good, 1 bad, 125 when the pair cannot
// be judged (unreadable, refused, nothing compared, BASE ended early), 128
// for a usage error, which stops the bisection.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "runtime/error_chain.h"
#include "tools/command_line.h"
#include "tools/report_diff/comparison.h"
#include "tools/report_diff/results.h"

namespace {

constexpr std::string_view kUsage = "Usage: tarn-report-diff [OPTIONS] BASE NEW";

// A non-negative decimal such as 10 or 2.5; no sign, exponent or prefix.
CLI::Validator plain_decimal() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::size_t dot = value.find('.');
        const bool digits = !value.empty() && value.front() != '.' && value.back() != '.' &&
                            value.find_first_not_of("0123456789.") == std::string::npos &&
                            (dot == std::string::npos || value.find('.', dot + 1) == std::string::npos);
        return digits ? std::string() : "value " + value + " is not a non-negative decimal number";
      },
      "", "decimal");
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Colour only on a terminal; plain ASCII when NO_COLOR is set or the
// character set of the locale is not UTF-8.
tarn_report_diff::Style output_style() {
  std::string locale = environment("LC_ALL");
  if (locale.empty()) locale = environment("LC_CTYPE");
  if (locale.empty()) locale = environment("LANG");
  std::ranges::transform(locale, locale.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool utf8 = locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
  tarn_report_diff::Style style;
  style.unicode = utf8 && environment("NO_COLOR").empty();
  style.colour = style.unicode && isatty(STDOUT_FILENO) == 1 && environment("TERM") != "dumb";
  return style;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bisect = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--bisect"; });
  const int unjudgeable = bisect ? 125 : 2;
  const auto input_error = [&](const tarn_runtime::ErrorChain& error) {
    return tarn_tools::report_failure(error, unjudgeable);
  };
  try {
    std::string base_path;
    std::string new_path;
    tarn_report_diff::GateOptions options;
    bool bisect_flag = false;

    CLI::App app{
        "Compare two runs of tarn-tests (saved standard outputs or tarn-bench results files) phase by phase: "
        "horizons, row words, fingerprints and scheduling times",
        "tarn-report-diff"};
    tarn_tools::configure_usage(app, std::string(kUsage));
    app.set_version_flag("-V,--version", "tarn-report-diff 0.2.0");
    app.option_defaults()->always_capture_default();
    app.add_option("BASE", base_path, "The reference run: a saved standard output or a results file")
        ->required()
        ->type_name("");
    app.add_option("NEW", new_path, "The run under test: a saved standard output or a results file")
        ->required()
        ->type_name("");
    app.add_option("--time-tolerance", options.time_tolerance_percent,
                   "A phase whose scheduling time grew by more than this many percent (and beyond noise) regressed")
        ->type_name("PERCENT")
        ->check(plain_decimal());
    app.add_option("--time-floor", options.time_floor_ms,
                   "Phases whose medians are below this many milliseconds in both runs are not judged on time")
        ->type_name("MS")
        ->check(plain_decimal());
    app.add_option("--significance", options.significance,
                   "With repetitions, a time difference counts only when the Mann-Whitney U test's p is below this")
        ->type_name("P")
        ->check(plain_decimal())
        ->check(CLI::Range(0.0, 1.0));
    app.add_flag("--fail-on-fingerprint", options.fingerprint_fails,
                 std::string("A changed rowFingerprint (different tile programs) counts as a regression"));
    app.add_flag("--allow-different-snapshots", options.allow_different_snapshots,
                 std::string("Compare runs of different snapshots (by path or SHA-256) instead of refusing"));
    app.add_flag("--allow-different-settings", options.allow_different_settings,
                 std::string("Compare runs made with different options or logging instead of refusing"));
    app.add_flag("--bisect", bisect_flag,
                 std::string("Exit statuses for git bisect run: 0 good, 1 bad, 125 cannot judge, 128 usage error"));
    if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) {
      return *status == 2 && bisect ? 128 : *status;
    }

    tarn_report_diff::Results runs[2];
    const std::string* paths[2] = {&base_path, &new_path};
    for (int i = 0; i < 2; ++i) {
      auto run = tarn_report_diff::read_results(*paths[i]);
      if (!run) return input_error(run.error());
      runs[i] = std::move(*run);
    }

    const auto comparison = tarn_report_diff::compare_runs(runs[0], runs[1], options);
    const std::string text =
        tarn_report_diff::render_comparison(runs[0], runs[1], comparison, options, output_style());
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) return input_error(tarn_runtime::ErrorChain("write standard output"));
    switch (comparison.result()) {
      case tarn_report_diff::GateResult::Pass:
        return 0;
      case tarn_report_diff::GateResult::Fail:
        return 1;
      case tarn_report_diff::GateResult::Unjudgeable:
        return bisect ? 125 : 1;
      case tarn_report_diff::GateResult::Refused:
        std::fprintf(stderr,
                     "Error: the runs are not comparable (see the lines marked refused); "
                     "--allow-different-snapshots or --allow-different-settings compares them anyway\n");
        return unjudgeable;
    }
    return 1;
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return unjudgeable;
  }
}
