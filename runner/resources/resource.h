#pragma once

// The executable's only icon group.
#define IDI_APP_ICON 101
