#pragma once

#include <string>
#include <vector>

#include "zemtraproxy/service/desktop_integration.hpp"

namespace zemtra::test {

// A desktop with nothing of its own: no login autostart, no file browser.
class NoDesktop : public DesktopIntegration {
public:
    AutostartStatus autostartStatus() override { return {}; }
    Error enableAutostart(const std::string&, const std::vector<std::string>&) override { return {}; }
    Error disableAutostart() override { return {}; }
    void showInFileBrowser(const std::string&) override {}
};

}  // namespace zemtra::test
