#pragma once
// How the helper process ends when it must end at once.

namespace helper {

// Ends this process now with `exit_code`. Unlike ExitProcess it runs no
// library's or runtime's detach code: ExitProcess first ends the other
// threads wherever they are, and that code can then wait forever for a lock
// one of them held (seen under load as a stop control that left the
// process hung, its clients neither answered nor closed). The helper keeps nothing that needs detaching: its error log is
// written unbuffered, and the core's job ends the core when the process's
// handles close.
[[noreturn]] void end_this_process(unsigned exit_code);

}  // namespace helper
