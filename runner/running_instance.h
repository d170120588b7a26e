#pragma once

#include <string>

// Finds the window of a running instance by class and `title`, hands it this
// launch's link and brings it forward. True when one was found. Only a
// window of a process running this same executable, for the same user in
// the same logon session, counts as an instance; any other is passed over.
bool ForwardToRunningInstance(const std::wstring& title);
