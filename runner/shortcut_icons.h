// Repoints the program's shortcuts at the executable's icon when a request
// value exists under HKCU\Software\CorviaTasvel, then clears the request.
#pragma once

#include <shobjidl.h>
#include <windows.h>

#include <string>

void RefreshShortcutIcons();

// Shortcuts in `folder` (and, when `recursive`, in all its subfolders except
// junctions and directory links) whose target equals `executable_path`
// ignoring case take icon 0 of the executable.
void RepointShortcutsIn(const std::wstring& folder, const std::wstring& executable_path, IShellLinkW* link,
                        IPersistFile* file, bool recursive);
