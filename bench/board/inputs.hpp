// The inputs bench_board runs: the firmware on steady, jittered and recorded signals, and the
// small board programs of the skip-ahead tests. Two of them are VCD files it writes itself,
// the same on every run (fixed seeds): a random mixture of waves and a capture as a logic
// analyser takes it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvex::bench {

struct Input {
    std::string label;
    std::string image;
    std::string signal;  // the --signal value
};

// Every input, in the order of the tables; the VCD inputs read their files from `dir`, where
// write_vcd_inputs() puts them.
std::vector<Input> board_inputs(const std::filesystem::path& dir);

// Writes the VCD inputs into `dir`; returns their paths.
std::vector<std::filesystem::path> write_vcd_inputs(const std::filesystem::path& dir);

// The input labelled `label` (exactly); throws std::out_of_range when there is none.
const Input& input_named(const std::vector<Input>& all, const std::string& label);

}  // namespace orvex::bench
