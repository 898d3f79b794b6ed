// The desktop page, built from web/ and embedded in the program.
#pragma once

#include "bridge/bridge.h"

namespace hv::webassets {

// Every file of the page's dist tree by its path below the web root
// ("index.html", "assets/..."). A build made with HV_WEB off holds a one-page
// placeholder instead.
const bridge::Files& DistFiles();

}  // namespace hv::webassets
