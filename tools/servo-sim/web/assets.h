// The board view's static files, built into the server module (assets.cpp is generated from page/).
#pragma once

#include <string_view>
#include <vector>

namespace servo_sim::web {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its Content-Type
    std::string_view body;
};

const std::vector<Asset>& assets();

}  // namespace servo_sim::web
