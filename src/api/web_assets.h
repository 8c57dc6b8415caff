// The console page, carried inside the executable (generated at build time
// from web/index.html).
#pragma once

#include <string_view>

namespace api {
std::string_view IndexHtml();
}
