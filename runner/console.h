// Console and command-line helpers of the entry point.
#pragma once

#include <string>
#include <vector>

// Gives a process without a console a new one and points the standard
// streams, the engine's included, at it.
void OpenDebugConsole();

// The process's arguments after the program name, in UTF-8.
std::vector<std::string> CommandLineArgumentsUtf8();

// Empty for null and for text that is not valid UTF-16.
std::string ToUtf8(const wchar_t* text);
