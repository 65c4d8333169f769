#pragma once

namespace zemtra::gui {

// True when some argument after the program's own path is exactly "--minimized".
bool hasMinimizedSwitch(int argc, const char* const* argv);

}  // namespace zemtra::gui
