// orvex-sim: runs a firmware image on the simulated Orvex board (see orvex/frontend.hpp).
#include "orvex/frontend/frontend.hpp"

int main(int argc, char** argv) { return orvex::sim_main(argc, argv); }
