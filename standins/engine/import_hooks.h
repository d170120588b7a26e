// Traces the runner's own calls to system functions whose effect Wine does not
// show, by replacing their entries in the executable's import table.
#pragma once

namespace standin {

void InstallImportHooks();

}  // namespace standin
