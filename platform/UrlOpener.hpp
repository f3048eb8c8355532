#pragma once
// Opening a URL with the application the desktop chooses for it (the settings panes of the
// permissions, web pages).

#include <string>

namespace lark::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // Hands the URL to the desktop; false when that could not even be started.
    virtual bool open(const std::string& url) = 0;
};

}  // namespace lark::platform
