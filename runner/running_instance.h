#pragma once

#include <string>

// Finds the window of a running instance by class and `title`, hands it this
// launch's link and brings it forward. True when one was found.
bool ForwardToRunningInstance(const std::wstring& title);
