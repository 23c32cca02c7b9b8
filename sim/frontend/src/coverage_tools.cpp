// orvex-sim coverage-merge OUT IN...: tracefiles added up as `lcov -a` adds them.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "coverage_tools.hpp"
#include "orvex/coverage/tracefile.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/trace/output_file.hpp"
#include "orvex/trace/same_file.hpp"

namespace orvex {

// Each failure, from a bad argument to a failed write, is told on standard error and ends in
// kExitUsage. OUT is opened only after the last input has been read and added, so a missing or
// malformed input leaves an existing OUT as it was.
int coverage_merge_main(int argc, char** argv) {
    CLI::App app{
        "Adds lcov tracefiles up as `lcov -a` does (line, function and branch counts summed; "
        "a branch whose block never ran in any of them stays '-'), writes the sum to OUT and "
        "prints its totals. For the tracefiles of --coverage runs, of sweeps and of a sweep's "
        "shards.",
        "orvex-sim coverage-merge"};
    std::string out;
    std::vector<std::string> ins;
    app.add_option("OUT", out, "the tracefile to write")->required();
    app.add_option("IN", ins, "the tracefiles to add up")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim coverage-merge: " << e.what()
                  << "\nRun 'orvex-sim coverage-merge --help' for the options.\n";
        return kExitUsage;
    }
    const auto fail = [](const std::string& what) {
        std::cerr << "orvex-sim coverage-merge: " << what << '\n';
        return kExitUsage;
    };
    std::vector<NamedFile> inputs;
    for (const std::string& f : ins) inputs.push_back({"the input", f});
    // Compared before anything is opened: writing OUT over one of its own inputs would destroy the
    // counts that went into the sum.
    if (const auto clash = find_clash(inputs, {{"OUT", out}})) return fail(*clash);
    coverage::Tracefile sum;
    for (const std::string& f : ins) {
        std::ifstream in(f, std::ios::binary);
        if (!in) return fail("cannot open '" + f + "': check the name");
        try {
            sum.add(coverage::Tracefile::read(in, f));
        } catch (const coverage::TracefileError& e) {
            return fail(e.what());
        }
    }
    try {
        trace::OutputFile file(out, "OUT '" + out + "'", trace::OutputFile::Replace::Atomically);
        sum.write(file.stream());
        // Buffered data may reach the disk only here, so a full disk can show up at the close
        // although the writes before it seemed to work.
        if (!file.close()) return fail(file.error());
    } catch (const trace::OutputError& e) {
        return fail(e.what());
    }
    std::cout << "coverage-merge: " << ins.size() << (ins.size() == 1 ? " tracefile" : " tracefiles")
              << " into " << out << "\n"
              << coverage::Tracefile::summary(sum.totals());
    // The flush brings a failed write out in the stream's state before that state picks the exit
    // code. When standard output fails the code is kExitUsage, though OUT is already complete by
    // then.
    std::cout.flush();
    return std::cout ? kExitOk : kExitUsage;
}

}  // namespace orvex
