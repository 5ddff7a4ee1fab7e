#pragma once

#include "tray.h"

namespace nrvtray {

// Any button released over the status icon pops its menu up beside the
// icon.
void connect_menu_popup(tray& icon);

}  // namespace nrvtray
