// tarn-report-diff: compares two saved standard outputs of tarn-tests phase by
// phase and gates on regressions.
//
// Exit status: 0 when nothing regressed, 1 when a phase regressed or is
// missing from NEW, 2 for a usage error or input that cannot be read or
// parsed ("Error: FILE:LINE: ..." on standard error).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "runtime/error_chain.h"
#include "tools/command_line.h"
#include "tools/report_diff/comparison.h"
#include "tools/report_diff/saved_report.h"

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

int input_error(const tarn_runtime::ErrorChain& error) { return tarn_tools::report_failure(error, 2); }

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string base_path;
    std::string new_path;
    tarn_report_diff::GateOptions options;

    CLI::App app{
        "Compare two saved outputs of tarn-tests phase by phase: horizons, row words, fingerprints and "
        "scheduling times",
        "tarn-report-diff"};
    tarn_tools::configure_usage(app, std::string(kUsage));
    app.set_version_flag("-V,--version", "tarn-report-diff 0.1.0");
    app.option_defaults()->always_capture_default();
    app.add_option("BASE", base_path, "Saved standard output of the reference run")->required()->type_name("");
    app.add_option("NEW", new_path, "Saved standard output of the run under test")->required()->type_name("");
    app.add_option("--time-tolerance", options.time_tolerance_percent,
                   "A phase whose scheduleCodegenMedianMs grew by more than this many percent regressed")
        ->type_name("PERCENT")
        ->check(plain_decimal());
    app.add_option("--time-floor", options.time_floor_ms,
                   "Phases whose medians are below this many milliseconds in both runs are not judged on time")
        ->type_name("MS")
        ->check(plain_decimal());
    app.add_flag("--fail-on-fingerprint", options.fingerprint_fails,
                 std::string("A changed rowFingerprint (different tile programs) counts as a regression"));
    if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;

    tarn_report_diff::SavedReport reports[2];
    const std::string* paths[2] = {&base_path, &new_path};
    for (int i = 0; i < 2; ++i) {
      auto report = tarn_report_diff::read_saved_report(*paths[i]);
      if (!report) return input_error(report.error());
      if (report->header.empty()) {
        return input_error(
            tarn_runtime::ErrorChain(*paths[i] + ": no header line (snapshot=...): not a saved output of tarn-tests"));
      }
      if (report->phases.empty() && !report->unscheduled.empty()) {
        return input_error(tarn_runtime::ErrorChain(
            *paths[i] + ": footprint lines only: a --footprint-only run has nothing to compare"));
      }
      reports[i] = std::move(*report);
    }

    const auto comparison = tarn_report_diff::compare_reports(reports[0], reports[1], options);
    const std::string text = tarn_report_diff::render_comparison(reports[0], reports[1], comparison, options);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) return input_error(tarn_runtime::ErrorChain("write standard output"));
    return comparison.failed() ? 1 : 0;
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 2;
  }
}
