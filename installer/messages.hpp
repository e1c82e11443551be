// Message texts that the installer writes from more than one place.
#pragma once

namespace kv::install {

// Opens both reports of a failed package check.
constexpr const char REPORT_ERROR_HEADING[] = "\n*** Error:\n";
// Ends both reports: only the Enter key alone goes on.
constexpr const char PRESS_ENTER_PROMPT[] = "    Press <Enter> to continue: ";
// The install directory could not be made (or its name not formed).
constexpr const char CREATE_INSTALL_DIR_FAILED[] = "Error: Failed to create the install directory.";

}  // namespace kv::install
