#include <orvex_git_commit.hpp>

#include "orvex/frontend/frontend.hpp"

namespace orvex {

std::string simulator_id() { return "orvex-sim " ORVEX_VERSION " (commit " ORVEX_GIT_COMMIT ")"; }

std::string version_text() {
    return "orvex-sim " ORVEX_VERSION " (commit " ORVEX_GIT_COMMIT ", " ORVEX_BUILD_TYPE " build)";
}

}  // namespace orvex
