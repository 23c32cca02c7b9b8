// The coverage subcommand of orvex-sim (the --coverage option itself is a debug tool).
#pragma once

namespace orvex {

// `orvex-sim coverage-merge OUT IN...`; argv[0] is the subcommand's name.
int coverage_merge_main(int argc, char** argv);

}  // namespace orvex
