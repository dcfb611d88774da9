#pragma once

#include <string_view>

namespace orv::auth {

// The text of setup-container.sh: the same for every manifest, which it reads
// when it runs inside the container.
std::string_view container_setup_script();

}  // namespace orv::auth
